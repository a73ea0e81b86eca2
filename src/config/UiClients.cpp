/*
 * Holds the IPv4 networks whose hosts may use the UI port. setDefaultUiClients puts in loopback,
 * readUiClients replaces the list from the "uiClients" array through parseUiClientNet, and
 * isUiClientAllowed tests a sender against each network. Addresses are stored in host byte order
 * with their host bits cleared, so a match is one AND and one compare.
 */
#include "config/UiClients.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <string_view>

#include "config/FabConfigReport.h"
#include "util/FixedText.h"

namespace {

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is its own case; prefix 8 gives
// 0xFF000000.
uint32_t prefixMask(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

void setDefaultUiClients(UiClientList* list) {
    *list = UiClientList{};
    list->count = 1;
    list->nets[0] = {0x7F000000u, prefixMask(8)};
}

bool parseUiClientNet(const char* text, UiClientNet* net) {
    std::string_view whole(text != nullptr ? text : "");
    std::size_t slash = whole.find('/');
    std::string_view addressText = whole.substr(0, slash);
    // Fifteen characters is the longest dotted quad. The copy adds the NUL that inet_pton needs
    // and the view lacks.
    if (addressText.size() > 15) return false;
    FixedText<16> address;
    address.assign(addressText);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    int prefix = 32;
    if (slash != std::string_view::npos) {
        std::string_view digits = whole.substr(slash + 1);
        if (digits.empty() || digits.size() > 2) return false;
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 32) return false;
    }
    net->mask = prefixMask(prefix);
    net->address = ntohl(parsed.s_addr) & net->mask;
    return true;
}

bool readUiClients(const cJSON* json, UiClientList* list) {
    const cJSON* clients = cJSON_GetObjectItemCaseSensitive(json, "uiClients");
    if (clients == nullptr) return true;
    // The list is built apart, so `list` keeps its earlier value when any entry is refused.
    UiClientList parsed{};
    int size = cJSON_IsArray(clients) ? cJSON_GetArraySize(clients) : 0;
    bool valid = size > 0 && size <= kUiClientCapacity;
    if (!valid) {
        FixedText<64> found;
        if (cJSON_IsArray(clients)) {
            found.format("%d entries", size);
        } else {
            found = describeJsonValue(clients);
        }
        FixedText<64> rule;
        rule.format("must list 1 to %d entries", kUiClientCapacity);
        printRefusal("uiClients", rule.view(), found.view());
    }
    const cJSON* item = nullptr;
    if (valid) {
        cJSON_ArrayForEach(item, clients) {
            // parsed.count stays below size, which is at most kUiClientCapacity, so the slot
            // written always lies inside nets.
            if (!cJSON_IsString(item) || !parseUiClientNet(item->valuestring, &parsed.nets[parsed.count])) {
                FixedText<32> where;
                where.format("uiClients[%d]", parsed.count);
                printRefusal(where.view(), "must be \"a.b.c.d\" or \"a.b.c.d/prefix\"", describeJsonValue(item).view());
                valid = false;
                break;
            }
            ++parsed.count;
        }
    }
    if (!valid) {
        std::printf("  ERR: uiClients must list 1 to %d IPv4 addresses or address/prefix networks\n",
                    kUiClientCapacity);
        return false;
    }
    *list = parsed;
    return true;
}

bool isUiClientAllowed(const UiClientList* list, in_addr sender) {
    uint32_t address = ntohl(sender.s_addr);
    for (int32_t i = 0; i < list->count && i < kUiClientCapacity; ++i) {
        if ((address & list->nets[i].mask) == list->nets[i].address) return true;
    }
    return false;
}
