/*
 * Holds the fixed texts for the getprop listings and the getsn/getcfg usage, and appends them to a
 * listing buffer. Each table is a list of complete lines, each ending in a newline.
 * appendPropertyPage picks a page table by its single digit through kPages, and appendLines copies
 * that table's lines in order.
 */
#include "proxy/PropertyPages.h"

#include <span>
#include <string_view>

namespace {

// One line per page, in page order 1 to 5, matching the digits appendPropertyPage accepts.
constexpr std::string_view kPageList[] = {
    "属性页 0x01 - 设备属性\n",
    "属性页 0x02 - 自组网属性\n",
    "属性页 0x03 - MCU属性\n",
    "属性页 0x04 - AP属性\n",
    "属性页 0x05 - 附加业务属性\n",
};

// Each page line gives the tag in hex, a length, the kind of value and a description; some rows
// leave the length blank.
constexpr std::string_view kPage1[] = {
    "0x01  32  文本    设备系列号\n",
    "0x02  16  文本    设备型号\n",
    "0x03  1   二进制  设备类别\n",
    "0x04  32  文本    硬件版本号\n",
    "0x05  16  文本    板级序列号\n",
    "0x06  16  文本    板级型号\n",
};

// Page 2 lines, tags 0x01 to 0x0F in order.
constexpr std::string_view kPage2[] = {
    "0x01  4   整数    所属自组网编号\n",
    "0x02  1   二进制  所属自组网内组号（待定？）\n",
    "0x03  256 二进制  自组网通信密钥\n",
    "0x04  2   整数    自组网节点号\n",
    "0x05  2   整数    主节点号（当前设备所在网络的根节点）\n",
    "0x06  1   二进制  网络工作模式（保留未来扩展）\n",
    "0x07  1   二进制  传输策略（保留未来扩展）\n",
    "0x08  1   整数    宽带发射功率\n",
    "0x09      待定    宽带通信参数\n",
    "0x0A      待定    窄带发射功率（保留未来扩展）\n",
    "0x0B      待定    窄带通信参数（保留未来扩展）\n",
    "0x0C  4*N 整数    频点列表,频点数为N\n",
    "0x0D  1   整数    设备角色\n",
    "0x0E      整数    保留通信参数3\n",
    "0x0F      整数    保留通信参数4\n",
};

// Tag 0x01 here is the row that getprop 3 1 answers through the firmware version request.
constexpr std::string_view kPage3[] = {
    "0x01  32  文本    固件版本号，字符串\n",
    "0x02  4   整数    本次运行编号（重启后随机生成）\n",
    "0x03  4   整数    累计运行时间（包括休眠在内）\n",
    "0x04  4   整数    累计休眠时间\n",
    "0x05  4   整数    当前系统时间\n",
    "0x06  1   二进制  当前工作模式\n",
    "0x07  1   二进制  当前设备状态\n",
    "0x08  1   整数    电源电压\n",
    "0x09  4   整数    本次运行累计发送心跳数\n",
    "0x0A  4   整数    本次运行累计宽带接收时间\n",
    "0x0B  4   整数    本次运行累计宽带发送时间\n",
    "0x0C  4   整数    本次运行累计窄带接收时间（保留未来扩展\n",
    "0x0D  4   整数    本次运行累计窄带发送时间（保留未来扩展\n",
    "0x0E  n   整数    最近宽带测量结果\n",
    "0x0F  n   整数    最近宽带监听结果\n",
    "0x10  n   整数    最近窄带测量结果（保留未来扩展）\n",
    "0x11  n   整数    最近窄带监听结果（保留未来扩展）\n",
    "0x12  4   整数    故障1发生次数\n",
    "0x13  4   整数    故障2发生次数\n",
    "0x14  4   整数    故障3发生次数\n",
    "0x15  4   整数    故障4发生次数\n",
    "0x16  4   整数    按模块划分使能log (bit0:upgrade, bit1:apc, bit2:ump, bit3:wb,bit4:uart)\n",
    "0x17  1   整数    log的系统等级(0-4)\n",
    "0x18  32  文本    硬件版本号，字符串\n",
    "0x19  16  文本    模组系列号\n",
    "0x1A  16  文本    模组型号\n",
    "0x1B  1   整数    MCU log是否上传给AP开关(0:close 1:open)\n",
    "0x1C  12  整数    cpu id\n",
};

// Page 4 tags are not contiguous: they run from 0x01 to 0x19, then from 0x81 to 0x85.
constexpr std::string_view kPage4[] = {
    "0x01  32  文本    ROM版本号,字符串\n",
    "0x02  可变 文本    APP列表  JSON结构 [{\"appname\":\"version\"}, ...]\n",
    "0x03  1   二进制  上行端口(网口、Wifi、空口), 0x01 有线网口  0x02 无线网口\n",
    "0x04  1   二进制  有线网卡开关\n",
    "0x05  16  文本    作为WAN口的外部WiFi的SSID\n",
    "0x06  16  文本    作为WAN口的外部WiFi的访问密码\n",
    "0x07  1   二进制  AP热点开关\n",
    "0x08  16  文本    WIFI SSID(蓝牙也用这个名字)\n",
    "0x09  16  文本    WIFI密码\n",
    "0x0A  可变 文本    运维平台地址\n",
    "0x0B  1   整数    BLE开关\n",
    "0x0C  可变 文本    有线网口静态IP/掩码/网关/DNS, 如:ip:192.168.1.100,mask:255.255.255.0,gateway:192.168.1.1,dns:8.8.8.8\n",
    "0x0D  4   整数    当前运行编号（重启后随机生成）\n",
    "0x0E  1   二进制  设备状态\n",
    "0x0F  4   整数    累计运行时间\n",
    "0x10  4   整数    当前系统时间\n",
    "0x11  4   整数    剩余磁盘空间\n",
    "0x12  4   整数    空余内存\n",
    "0x13  4   二进制  核心进程状态(每个服务用1位表示)\n",
    "0x14  1   整数    处理器平均利用率\n",
    "0x15  1   整数    网关连接云状态\n",
    "0x16  4   整数    网络上传速率\n",
    "0x17  4   整数    网络下载速率\n",
    "0x18  1   整数    AP Log广播记录等级\n",
    "0x19  1   整数    MCU Log广播记录等级\n",
    "0x81  1   整数    adb开关\n",
    "0x82  1   整数    rt开关\n",
    "0x83  可变 文本    rt服务器,多个服务器以逗号分隔\n",
    "0x84  可变 文本    RT别名\n",
    "0x85  可变 文本    RT密钥\n",
};

// Page 5 lines use a wider length column than the other pages.
constexpr std::string_view kPage5[] = {
    "0x01  18*8    待定    红外触发器配置(最多接入8个红外触发器)\n",
    "0x02          待定    保留业务1\n",
    "0x03          待定    保留业务2\n",
    "0x04          待定    保留业务3\n",
    "0x05  1       整数    是否启用USB打印服务\n",
    "0x06  4       整数    USB虚拟打印机IP\n",
};

// Sent by handleGetSn when no word follows the command.
constexpr std::string_view kGetSnUsage[] = {
    "getsn/getcfg model - get module serial number\n",
    "getsn/getcfg device - get device serial number\n",
    "getsn/getcfg node - get node ID\n",
    "getsn/getcfg nodeid - get node ID (alternative)\n",
    "getsn/getcfg secret - get device secret key\n",
    "getsn/getcfg brfreq - get BR frequency list\n",
    "getsn/getcfg frame - get UL frame parameters (same as ulframe)\n",
    "getsn/getcfg ulframe - get UL frame parameters\n",
    "getsn/getcfg dlframe - get DL frame parameters\n",
    "getsn/getcfg csframe - get CS frame parameters\n",
    "getsn/getcfg freqadap - get frequency adaptive parameters\n",
    "getsn/getcfg poweradap - get power adaptive parameters\n",
    "getsn/getcfg rateadap - get rate adaptive parameters\n",
    "getsn/getcfg mccfg - get MC configuration\n",
};

// Indexed by page number minus one.
constexpr std::span<const std::string_view> kPages[] = {kPage1, kPage2, kPage3, kPage4, kPage5};

// Lines are appended in table order; each already ends with its newline, so nothing is added
// between them.
void appendLines(ListingText* out, std::span<const std::string_view> lines) {
    for (std::string_view line : lines) out->append(line);
}

}  // namespace

void appendPropertyPageList(ListingText* out) { appendLines(out, kPageList); }

bool appendPropertyPage(ListingText* out, const char* page) {
    // Only a single character from '1' to '5' is accepted; "05", "10", an empty text and a null
    // pointer all return false.
    if (page == nullptr || page[0] < '1' || page[0] > '5' || page[1] != '\0') return false;
    // '1' maps to index 0, so "3" selects kPage3.
    appendLines(out, kPages[page[0] - '1']);
    return true;
}

void appendGetSnUsage(ListingText* out) { appendLines(out, kGetSnUsage); }
