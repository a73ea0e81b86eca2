// reply-table: prints the table of reply texts as docs/replies.md holds it.

#include <cstdio>
#include <string>

#include "ReplyMeanings.h"

int main() {
    std::string table = radctl::formatReplyTableMarkdown();
    return std::fwrite(table.data(), 1, table.size(), stdout) == table.size() ? 0 : 1;
}
