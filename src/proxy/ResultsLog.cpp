#include "proxy/ResultsLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "proxy/ProxyServer.h"
#include "runner/TaskRecord.h"
#include "util/TimeUtil.h"
#include "util/UniqueFd.h"

namespace {

// mkdir -p, on a copy of the path in a fixed buffer.
bool makeDirectories(const char* directory) {
    FixedText<512> path;
    path.assign(directory);
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (path.data[i] != '/' && path.data[i] != '\0') continue;
        char kept = path.data[i];
        path.data[i] = '\0';
        bool made = mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
        path.data[i] = kept;
        if (!made) return false;
    }
    return true;
}

// A line cut short by a crash or a full disk is ended first, so that it
// does not swallow the next one.
void endTornLine(int fd) {
    struct stat info{};
    char last = '\n';
    if (fstat(fd, &info) != 0 || info.st_size == 0) return;
    if (pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') (void)!write(fd, "\n", 1);
}

std::string_view targetAddress(const ProxyServer* server, const Runner* runner, char (&text)[INET_ADDRSTRLEN]) {
    const UmpClient* device = runner->client != nullptr ? runner->client : server->umpManager.target;
    if (device == nullptr) return {};
    in_addr address{device->ip};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

std::string_view boundedText(const char* text, std::size_t capacity) { return {text, strnlen(text, capacity)}; }

}  // namespace

bool appendResultsLine(const char* directory, std::string_view line) {
    FixedText<512> path;
    if (directory == nullptr || directory[0] == '\0') {
        std::printf("  ERR: no log dir configured, task record not written\n");
        return false;
    }
    if (!path.format("%s/%s", directory, kResultsFileName)) {
        std::printf("  ERR: results path under %s is too long, task record not written\n", directory);
        return false;
    }
    // Read as well, for the last byte endTornLine looks at.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
    UniqueFd file(open(path.c_str(), kFlags, 0644));
    if (!file.valid() && errno == ENOENT && makeDirectories(directory)) file.reset(open(path.c_str(), kFlags, 0644));
    if (!file.valid()) {
        std::printf("  ERR: cannot open %s, task record not written - %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    endTornLine(file.get());
    ssize_t written = write(file.get(), line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return true;
    int error = errno;
    if (written > 0) (void)!write(file.get(), "\n", 1);
    std::printf("  ERR: task record to %s cut short - %s\n", path.c_str(),
                written < 0 ? std::strerror(error) : "short write");
    return false;
}

void recordFinishedTask(ProxyServer* server, const Runner* runner, std::string_view reply) {
    char target[INET_ADDRSTRLEN] = {};
    TaskRecord record{};
    record.startMs = runner->startMs;
    record.endMs = currentMSecsSinceEpoch();
    record.session = runner->session.view();
    record.task = runner->taskName.view();
    record.target = targetAddress(server, runner, target);
    record.deviceSn = boundedText(g_devicesn, sizeof g_devicesn);
    record.boardSn = boundedText(g_boardsn, sizeof g_boardsn);
    record.result = runner->result;
    record.reply = reply;
    record.values = runner->result == RUNNER_OK ? &runner->values : nullptr;
    record.command = runner->typedCommand.view();
    record.durationMs = (monotonicMicros() - runner->startMicros) / 1000;
    std::size_t length = formatTaskRecord(record, server->resultsLine, sizeof server->resultsLine);
    // Kept whether or not the file takes it; an empty line drops an older
    // record, which would otherwise pass for this task's.
    rememberTaskRecord(&server->taskRecords, runner->session.view(), std::string_view(server->resultsLine, length));
    if (length == 0) {
        std::printf("  ERR: task record of session %s does not fit, not written\n", runner->session.c_str());
        return;
    }
    appendResultsLine(server->config->logDir.c_str(), std::string_view(server->resultsLine, length));
}
