/*
 * Maps the engine's reply texts and result codes to English meanings, likely causes and remedies.
 * kRows holds one row per reply text, with `{}` holes for the parts that vary. matchFrom and
 * fixedLength let findReplyMeaning pick the most specific row for a given text. englishMeaningLine
 * uses that lookup to add a translation line under final non-ASCII replies, and endedOnTimeOut
 * combines it with the per-task kResultCodes to decide whether a finished task timed out.
 * formatReplyTableMarkdown prints both constant tables as Markdown, so every function here reads
 * shared static data and needs no particular call order.
 */
#include "ReplyMeanings.h"

#include <algorithm>
#include <iterator>

namespace radctl {

namespace {

// Causes and remedies that many replies share.
constexpr std::string_view kUsage = "the command was typed without a word or argument it needs";
// The action of the row for an argument that is not a number.
constexpr std::string_view kSeeHelp = "type it again as `radctl help <command>` shows";
// The cause shared by the rows where the target is not ready; kAddTarget is their action.
constexpr std::string_view kNoTarget = "no device was added, or its session is not open yet";
// Tells the operator to add or search for the device first and then wait for the session line on
// the console.
constexpr std::string_view kAddTarget =
    "`add <address>` or `check target` first; wait for ` client->status = UCS_AS_...` on the console";
// The cause of rows where a setting the task needs is absent, such as a cable loss or
// adjacent-channel limit for the requested frequency or power, or the registration key.
constexpr std::string_view kConfigMissing = "fab.cfg has no such setting, or a wrong one";
// The action of rows whose cause is a broken or missing fab.cfg setting; the change takes effect
// only after `reload`.
constexpr std::string_view kFixConfig = "add or correct it in fab.cfg, then `reload`";
// The cause of rows where the device stayed silent. Every row that uses it also carries the
// time-out flag.
constexpr std::string_view kDeviceSilent = "the device did not answer in time: link down, busy or restarting";
// The action paired with kDeviceSilent in most silent-device rows; some rows give a more specific
// step, such as a reboot.
constexpr std::string_view kRepeatLink = "check the device link and repeat; reboot the device if it happens again";
// The cause of rows where the engine received an answer it could not parse. Most of these pair it
// with kRepeatFirmware; file transfer rows ask to repeat `save` or `load` instead.
constexpr std::string_view kDeviceBadAnswer = "the device answered something the engine cannot read";
constexpr std::string_view kRepeatFirmware = "`prepare` again and repeat; reboot the device; check its firmware";
// The cause of rows where the device answered clearly but reported failure, as opposed to a silent
// or unreadable answer.
constexpr std::string_view kDeviceRefused = "the device reported that the operation failed";
// kAnalyzerDown and kGeneratorDown are the causes of the connect and open failures for each
// instrument; kCheckInstrument is the action these rows share.
constexpr std::string_view kAnalyzerDown = "the analyzer is off, unreachable or held by another controller";
constexpr std::string_view kGeneratorDown = "the generator is off, unreachable or held by another controller";
constexpr std::string_view kCheckInstrument =
    "check power and LAN cabling, the address in fab.cfg, close other LXI sessions; `check generator|analyzer`";
// The action of rows that need no step, which covers most WIP progress rows; the button and LED
// rows ask the operator to act.
constexpr std::string_view kNothing = "nothing";
// The cause given for successful OK rows.
constexpr std::string_view kDone = "the command did what was asked";

// Each row holds, in order, the verb, the reply text pattern, the meaning, the likely cause, the
// action and, where the task ended on a time-out, a trailing true. `{}` in a text matches any run
// of characters. The row order is the order of the Markdown table, and it also breaks ties in
// findReplyMeaning, where the earliest of equally specific matches wins. WIP rows leave the cause
// empty. The verb is only printed in the Markdown table; lookups compare the text alone, so an
// "OK/ERR" row serves either verb.
constexpr ReplyMeaning kRows[] = {
    // Any command
    {"NAK", "unknown command '{}'", "no command has that word", "a typing error, or a command of another version",
     "`radctl help` lists the commands"},
    {"ERR", "UI指令不完整", "the request holds a session word only", "a UI sent no command after the session",
     "send \"<session> <command> ...\""},
    {"ERR", "指令 {} 尚未结束", "a task of that session is still running; one task runs at a time",
     "the previous command has not ended", "wait for its final reply (`<session> ?`) or `interrupt` it"},
    {"OK", "当前没有要中断的任务!", "there is no task to interrupt", "the task had already ended", kNothing},
    {"OK", "任务 {} 已被中断", "the task of that session was interrupted", "an `interrupt` request",
     "start the command again when needed"},
    {"ERR", "task interrupted", "this task was interrupted before it ended; its results are not valid",
     "an `interrupt` from this or another client (radctl: Ctrl-C)", "start the task again when needed"},
    {"OK", "{\"version\":{}}", "the engine's state as one JSON object (`status`)", "a `status` request",
     kNothing},
    {"ERR", "会话 {} 没有已结束的任务", "this session has no finished task to show (`record`)",
     "no task of this session has ended since the engine started", "run a task under this session first"},
    {"ERR", "会话 {} 的任务记录超出一个数据报", "the session's last record is too long for one reply (`record`)",
     "a very long reply or values", "read it from results.jsonl (`radctl results`)"},
    {"OK", "配置文件已载入", "the configuration file was loaded", "`reload`", kNothing},
    {"ERR", "载入 {} 失败", "loading the named configuration file failed; the engine keeps the old settings",
     "the file does not parse or breaks a rule", "the console names the reason; fix the file and `reload`"},
    {"ERR", "配置文件载入失败!", "the configuration failed to load, so no measurement can start",
     "the last `reload` (or the load at start) failed", "fix fab.cfg and `reload`"},
    {"ERR", "非法{} '{}'", "the named argument is not a number", "a typing error in the command", kSeeHelp},

    // The target device
    {"ERR", "bad ip address", "the address is not a dotted IPv4 address", "a typing error", "give a.b.c.d"},
    {"ERR", "缺少设备IP地址", "`add` needs the device's address", kUsage, "`add <address>`"},
    {"ERR", "add fail", "the device does not answer ping (over 50 % loss)", "device off, wrong address or no route",
     "check the cable and the address; the station needs a route to the device's subnet"},
    {"ERR", "add fail: cannot run ping", "the engine cannot run `ping`", "`ping` is missing or not allowed",
     "install iputils-ping"},
    {"ERR", "待测设备未就绪", "the device under test is not ready", kNoTarget, kAddTarget},
    {"ERR", "目标设备未就绪", "the target device is not ready", kNoTarget, kAddTarget},
    {"ERR", "目标设备未就绪或未登陆!", "the target device is not ready or not logged in", kNoTarget, kAddTarget},
    {"ERR", "target device not ready", "the target device is not ready", kNoTarget, kAddTarget},
    {"ERR", "未找到目标设备", "no blank device answered the search",
     "device off, not on the station LAN, or its name does not start with vexar, VEXAR, VR or QM",
     "power the device, check the LAN; `add <address>` when the address is known"},
    {"ERR", "未知设备'{}'!", "`check` does not know that target", kUsage, "`check target|generator|analyzer`"},
    {"ERR", "check指令缺少目标!", "`check` needs a target", kUsage, "`check target|generator|analyzer`"},

    // Instruments
    {"ERR", "无法连接信号发生器", "cannot connect to the signal generator", kGeneratorDown, kCheckInstrument},
    {"ERR", "未配置信号发生器地址", "no signal generator address is configured",
     "`generatorIP` is empty, or the engine serves on defaults after a failed load", kFixConfig},
    {"ERR", "未配置频谱仪地址", "no spectrum analyzer address is configured",
     "`analyzerIP` is empty, or the engine serves on defaults after a failed load", kFixConfig},
    {"ERR", "无法获取信号发生器名字", "the signal generator did not give its name", "it answers but not to *IDN?",
     kCheckInstrument},
    {"ERR", "无法连接频谱仪", "cannot connect to the spectrum analyzer", kAnalyzerDown, kCheckInstrument},
    {"ERR", "无法获取频谱仪名字", "the spectrum analyzer did not give its name", "it answers but not to *IDN?",
     kCheckInstrument},
    {"ERR", "信号发生器打开失败！", "opening the signal generator failed", kGeneratorDown, kCheckInstrument},
    {"ERR", "设置信号发生器功率、频率失败！", "setting the generator's power and frequency failed",
     "the generator refused the setting or stopped answering", kCheckInstrument},
    {"ERR", "设置频谱仪频率和线损失败", "setting the analyzer's frequency and cable loss failed",
     "the analyzer refused the setting or stopped answering", kCheckInstrument},
    {"ERR", "设置频谱仪频谱模式失败", "setting the analyzer to spectrum mode failed",
     "the analyzer refused the setting or stopped answering", kCheckInstrument},
    {"ERR", "设置频谱仪相噪模式失败", "setting the analyzer to phase-noise mode failed",
     "the analyzer refused the setting or stopped answering", kCheckInstrument},
    {"ERR", "读取频谱仪Trace失败", "reading the analyzer's trace failed", "the analyzer stopped answering",
     kCheckInstrument},
    {"ERR", "读取频谱仪中心频率失败", "reading the analyzer's centre frequency failed",
     "the analyzer stopped answering", kCheckInstrument},
    {"ERR", "频谱仪Trace数据不足", "the analyzer's trace holds too few points", "the analyzer is in another mode",
     "preset the analyzer and repeat"},
    {"ERR", "query AC Power failed", "reading the analyzer's channel power failed", "the analyzer stopped answering",
     kCheckInstrument},

    // Measurement commands and their settings
    {"ERR", "测量指令缺少待测功能!", "`measure` needs a function", kUsage, "`radctl help measure`"},
    {"ERR", "unknown measure function!", "`measure` does not know that function", kUsage, "`radctl help measure`"},
    {"ERR", "in-sufficient rssi measure settings!", "RSSI needs a frequency", kUsage, "`measure rssiA|rssiB <MHz>`"},
    {"ERR", "in-sufficient sensibility measure settings!", "sensitivity needs a frequency", kUsage,
     "`measure senseA|senseB <MHz>`"},
    {"ERR", "rssi测试配置错误!", "the RSSI settings are wrong", "fab.cfg `rssi` breaks its rules", kFixConfig},
    {"ERR", "灵敏度测试配置错误!", "the sensitivity settings are wrong", "fab.cfg `sensitivity` breaks its rules",
     kFixConfig},
    {"ERR", "tssi测试配置错误!", "the TSSI settings are wrong", "fab.cfg `tssi` breaks its rules", kFixConfig},
    {"ERR", "缺少tssiA测试参数!", "TSSI path A needs its arguments", kUsage, "`radctl help measure tssiA`"},
    {"ERR", "缺少tssiB测试参数!", "TSSI path B needs its arguments", kUsage, "`radctl help measure tssiB`"},
    {"ERR", "未定义指定频率的RX线损!", "no receive cable loss is set for that frequency", kConfigMissing,
     "add the frequency to `rxPaths`, then `reload`"},
    {"ERR", "未定义指定频率的TX线损!", "no transmit cable loss is set for that frequency", kConfigMissing,
     "add the frequency to `txPaths`, then `reload`"},
    {"ERR", "未定义指定功率的最小DBC!", "no lower adjacent-channel limit is set for that power", kConfigMissing,
     "add the power to `minDBCs`, then `reload`"},
    {"ERR", "未定义指定功率的最大DBC!", "no upper adjacent-channel limit is set for that power", kConfigMissing,
     "add the power to `maxDBCs`, then `reload`"},
    {"ERR", "start指令参数不全!", "`start` needs a function", kUsage, "`radctl help start`"},
    {"ERR", "start指令指定了未知功能!", "`start` does not know that function", kUsage, "`radctl help start`"},
    {"ERR", "start tone缺少单音测试类型!", "`start tone` needs a type", kUsage, "`start tone freqBias|phaseNoise`"},
    {"ERR", "未知单音测试类型", "`start tone` does not know that type", kUsage, "`start tone freqBias|phaseNoise`"},
    {"ERR", "start spectrum缺少频谱测试类型!", "`start spectrum` needs a type", kUsage, "`start spectrum flatness`"},
    {"ERR", "未知频谱测试类型", "`start spectrum` does not know that type", kUsage, "`start spectrum flatness`"},
    {"ERR", "非法频偏测试配置", "the frequency-offset settings are wrong", "fab.cfg `freqBias` breaks its rules",
     kFixConfig},
    {"ERR", "非法相噪测试配置", "the phase-noise settings are wrong", "fab.cfg `phaseNoise` breaks its rules",
     kFixConfig},
    {"ERR", "非法平坦度测试配置", "the flatness settings are wrong", "fab.cfg `flatness` breaks its rules", kFixConfig},
    {"ERR", "非法老化测试配置", "the aging settings are wrong", "fab.cfg `aging` breaks its rules", kFixConfig},
    {"ERR", "stop指令未指定功能!", "`stop` needs a function", kUsage, "`stop tone|spectrum`"},
    {"ERR", "stop指令指定了未知功能!", "`stop` does not know that function", kUsage, "`stop tone|spectrum`"},
    {"ERR", "test指令未指定功能!", "`test` needs a function", kUsage, "`radctl help test`"},
    {"ERR", "test指令指定了未知功能!", "`test` does not know that function", kUsage, "`radctl help test`"},
    {"ERR", "fac_sip测试指令未指定参数!", "`test fac_sip` needs its parameters", kUsage, "`radctl help test`"},

    // Receive calibration (RSSI, sensitivity)
    {"ERR", "启动RX失败！", "the device failed to start receiving", kDeviceRefused, kRepeatFirmware},
    {"ERR", "RX结果解析错误", "the device's receive answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "RSSI解析错误", "the device's RSSI reading cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "RSSI读取操作失败", "the device failed to read its RSSI", kDeviceRefused, kRepeatFirmware},
    {"ERR", "未知RSSI结果", "the device gave an RSSI result of an unknown kind", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "太多无效rssi读数", "too many RSSI readings were marked not ready", "no signal reaches the device",
     "check the RF cable, the generator output and `rxPaths`"},
    {"ERR", "A路rssi小于B路，射频线接错？", "path A reads weaker than path B: RF cables swapped?",
     "the RF cables of paths A and B are swapped or loose", "check the RF cabling and repeat"},
    {"ERR", "B路rssi小于A路，射频线接错？", "path B reads weaker than path A: RF cables swapped?",
     "the RF cables of paths A and B are swapped or loose", "check the RF cabling and repeat"},
    {"ERR", "0 - 失败次数过多，不合格！ good={} bad={}", "sensitivity: too many failed readings, the device fails",
     "a failing device, or a wrong `rxPaths` loss or `sensitivity.initPower`",
     "check the RF cable and attenuators, repeat once; reject the device if it fails again"},
    {"ERR", "停止测试结果解析错误", "the device's answer to the end of the test cannot be read", kDeviceBadAnswer,
     kRepeatFirmware},
    {"ERR", "stop device rssi failed", "the device failed to stop receiving", kDeviceRefused, kRepeatFirmware},
    {"ERR", "RX oper timed out", "the device did not start receiving in time", kDeviceSilent, kRepeatLink, true},
    {"ERR", "rssi fetch timed out", "the device gave no RSSI reading in time", kDeviceSilent, kRepeatLink, true},
    {"ERR", "stop rssi timed out", "the device did not confirm the end of the test in time", kDeviceSilent, kRepeatLink,
     true},

    // Transmit calibration (TSSI)
    {"ERR", "TX结果解析错误", "the device's transmit answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "设备应答信息解析错误", "the device's answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "无法解析tssi操作结果", "the device's TSSI result cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "tssi读取超时", "the device gave no TSSI reading in time", kDeviceSilent, kRepeatLink, true},
    {"ERR", "开环TX操作超时", "the device did not confirm the open-loop transmit setting in time", kDeviceSilent,
     kRepeatLink, true},
    {"ERR", "闭环TX操作超时", "the device did not confirm the closed-loop transmit setting in time", kDeviceSilent,
     kRepeatLink, true},
    {"ERR", "停止tssi测试超时", "the device did not confirm the end of the TSSI test in time", kDeviceSilent,
     kRepeatLink, true},
    {"ERR", "T停止测试果解析错误", "the device's answer to the end of the TSSI test cannot be read", kDeviceBadAnswer,
     kRepeatFirmware},
    {"ERR", "tssi测试停止失败", "the device failed to stop the TSSI test", kDeviceRefused, kRepeatFirmware},
    {"ERR", "测量时间过长！", "the measurement took too long (1024 analyzer readings)",
     "the power does not settle: cabling or analyzer settings", "check `txPaths`, the analyzer cabling and repeat"},
    {"ERR", "B路无法校正到指定范围", "path B cannot be calibrated into its range",
     "a weak path B, a wrong `tssi.rangeB` or `txPaths` loss",
     "check the cabling and fab.cfg; reject the device if it fails twice"},
    {"ERR", "设备操作次数过多！配置错误导致不收敛？", "too many control changes: the calibration does not converge",
     "wrong `tssi` ranges or `txPaths` loss, or bad analyzer cabling",
     "check fab.cfg and the cabling; reject the device if it fails twice"},

    // Tone, spectrum and radio
    {"ERR", "设备操作失败", "the device reported a failed operation", kDeviceRefused, kRepeatFirmware},
    {"ERR", "设备操作结果解析错误", "the device's answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "设备操作结果解析失败", "the device's answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "启动单音发射失败", "the device did not confirm the start of its tone", kDeviceSilent, kRepeatLink, true},
    {"ERR", "启动频谱发射失败", "the device did not confirm the start of its spectrum", kDeviceSilent, kRepeatLink,
     true},
    {"ERR", "停止单音发射未确认", "the device did not confirm the end of its tone; the measurement is not used",
     kDeviceSilent, "reboot the device before the next measurement", true},
    {"OK", "停止TX成功", "the transmitter was stopped", kDone, kNothing},
    {"ERR", "停止TX失败！", "the device failed to stop transmitting", kDeviceRefused, "reboot the device"},
    {"ERR", "device not response to radio off", "the device did not confirm that its radio is off", kDeviceSilent,
     "reboot the device", true},

    // Prepare and device state
    {"ERR", "device not ready for test", "the device did not report its test mode ready in about 15 s",
     "the device is still starting, or its firmware lacks the test mode",
     "reboot the device, `add` it again, repeat `prepare`; check its firmware", true},
    {"ERR", "response parse error", "the device's answer cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "json parse error", "the device's answer is not valid JSON", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "device status expected!", "the device's answer lacks its status", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "device failed operation", "the device reported a failed operation", kDeviceRefused, kRepeatFirmware},
    {"ERR", "无法解析设备操作结果!", "the device's result cannot be read", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "TIMEOUT", "the device did not answer in time", kDeviceSilent, kRepeatLink, true},
    {"OK", "clean success", "the factory data was cleared", kDone, kNothing},
    {"OK", "start led self-test", "the LED self-test started", kDone, "watch the LEDs"},
    {"ERR", "wrong usage", "`led` takes at most one number", kUsage, "`led [<number>]`"},
    {"ERR", "未检测到按键信号", "no button press was detected", "nobody pressed the button in time, or it is broken",
     "press the device's button while the test runs; repeat", true},
    {"OK", "rx={} tx={}", "the data ports work; the counts of the two directions", kDone, kNothing},
    {"ERR", "rxStatus or txStatus wrong!", "a data port of the device failed its test", "a faulty port (SDIO or USB)",
     "repeat once; reject the device if it fails again"},
    {"ERR", "rxStatus or txStatus wrong! rx={} tx={}", "a data port of the device failed its test; its counts",
     "a faulty port (SDIO or USB)", "repeat once; reject the device if it fails again"},
    {"ERR", "device not response to fab-oper", "the device did not answer the port test in time", kDeviceSilent,
     kRepeatLink, true},
    {"ERR", "FAC SIP测试超时，设备无响应", "the factory test service of the device did not answer in time",
     kDeviceSilent, kRepeatLink, true},
    {"ERR", "FAC SIP test parameters longer than 255 characters", "the factory test parameters are too long", kUsage,
     "shorten the parameters"},
    {"ERR", "failed to read cpuid (mcu firmware outdated?)", "the device did not give its CPU id",
     "the MCU firmware is too old", "`upgrade mcu` the device"},
    {"ERR", "unknown tag", "the device's answer holds an unknown field", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "unknown group", "the device's answer holds an unknown group", kDeviceBadAnswer, kRepeatFirmware},
    {"ERR", "恢复出厂设置指令缺少参数： <网卡名> <系列号>!", "`reset` needs the network interface and the serial",
     kUsage, "`reset <interface> <serial>`"},
    {"ERR", "logbaud指令缺少波特率参数!", "`logbaud` needs a baud rate", kUsage, "`logbaud <baud>`"},
    {"ERR", "波特率参数必须为数字", "the baud rate must be a number", kUsage, "`logbaud <baud>`"},

    // Switches
    {"ERR", "extopen指令缺少参数: tx/rx", "`extopen` needs tx or rx", kUsage, "`extopen tx|rx`"},
    {"ERR", "extopen参数错误，只支持 tx 或 rx", "`extopen` takes only tx or rx", kUsage, "`extopen tx|rx`"},
    {"ERR", "channel指令缺少参数: A/B", "`channel` needs A or B", kUsage, "`channel A|B`"},
    {"ERR", "channel参数错误，只支持 A 或 B", "`channel` takes only A or B", kUsage, "`channel A|B`"},
    {"ERR", "bypass指令缺少参数: <A/B> <2/5> <0/1>", "`bypass` needs path, band and on/off", kUsage,
     "`bypass A|B 2|5 0|1`"},
    {"ERR", "bypass路径参数错误，只支持 A 或 B", "the bypass path must be A or B", kUsage, "`bypass A|B 2|5 0|1`"},
    {"ERR", "bypass频段参数错误，只支持 2 或 5", "the bypass band must be 2 or 5", kUsage, "`bypass A|B 2|5 0|1`"},
    {"ERR", "bypass控制参数错误，只支持 0 或 1", "the bypass switch must be 0 or 1", kUsage, "`bypass A|B 2|5 0|1`"},

    // Properties
    {"ERR", "getprop属性页参数错误，只支持 1 到 5", "the property page must be 1 to 5", kUsage,
     "`getprop [<page> [<tag>]]`"},
    {"ERR", "getprop指令参数过多! 用法: getprop [<page> [<tag>]]", "`getprop` got too many arguments", kUsage,
     "`getprop [<page> [<tag>]]`"},
    {"ERR", "setprop指令参数不足! 用法: setprop <page> <tag> <len> <data>", "`setprop` needs four arguments", kUsage,
     "`setprop <page> <tag> <len> <data>`"},
    {"ERR", "setprop指令参数过多! 用法: setprop <page> <tag> <len> <data>", "`setprop` got too many arguments", kUsage,
     "`setprop <page> <tag> <len> <data>`"},

    // Registration and serial numbers
    {"ERR", "有小写字母", "the serial holds lower-case letters", "serials are upper case",
     "type the serial in upper case"},
    {"ERR", "board序列号超过32个字符", "the board serial is longer than 32 characters", kUsage, "check the serial"},
    {"OK", "注册成功", "registered", kDone, kNothing},
    {"ERR", "该设备已注册", "the device is already registered", "it was registered before",
     "`getsn device` to see its serial"},
    {"ERR", "存在devicesn,不允许注册", "the device already has a device serial; registration is not allowed",
     "it was registered before", "`getsn device`; `cleardevicesn` only when the process allows it"},
    {"ERR", "fab.cfg未配置registrationKey，无法注册board", "no registration key in fab.cfg: cannot register the board",
     kConfigMissing, "add `registrationKey` (32 hexadecimal characters), `chmod 600` the file, `reload`"},
    {"OK", "register success", "the board was registered", kDone, kNothing},
    {"OK", "device already registered", "the device already holds this board serial", "it was registered before",
     kNothing},
    {"ERR", "register fail", "the device refused the registration", "a wrong `registrationKey`, or a refused serial",
     "check `registrationKey`; `getsn` to see what the device holds"},
    {"ERR", "in-complete board registration command!", "`register board` needs the serial", kUsage,
     "`register board <serial>`"},
    {"ERR", "in-complete device registration command!", "`register model|device` needs the serial", kUsage,
     "`register device <serial>`"},
    {"ERR", "未指定注册内容!", "`register` needs what to register", kUsage, "`radctl help register`"},
    {"ERR", "未知注册对象!", "`register` does not know that object", kUsage, "`radctl help register`"},
    {"ERR", "角色参数必须是0或1! (0=主节点, 1=子节点)", "the role must be 0 (root node) or 1 (child node)", kUsage,
     "`register common 0|1 ...`"},
    {"ERR",
     "参数不足! 用法:\n  register common <role> (固定参数模式)\n  register common <role> <frame_id> <use_lna> "
     "<power_delta> (完整参数模式)",
     "`register common` needs more arguments: <role>, or <role> <frame_id> <use_lna> <power_delta>", kUsage,
     "`radctl help register`"},
    {"ERR", "参数不足! 用法: register {} <bw> <power> <mcs> <start_freq>",
     "too few arguments: register <object> <bw> <power> <mcs> <start_freq>", kUsage, "`radctl help register`"},
    {"ERR",
     "未知参数 '{}'，支持的参数: model, device, node, nodeid, secret, brfreq, frame, ulframe, dlframe, csframe, "
     "common, freqadap, poweradap, rateadap, firmwareid, mccfg",
     "unknown item; the reply lists the items", kUsage, "use one of the listed items"},

    // Files, reboot and upgrade
    {"ERR", "load!", "`load` needs the file name on the device and a local path", kUsage,
     "`load <device file> <local path>`"},
    {"ERR", "load指令指定了未知数据!", "`load` does not know that file", kUsage, "`radctl help load`"},
    {"ERR", "save指令参数不足!", "`save` needs a local path", kUsage, "`save <local path>`"},
    {"ERR", "无法打开文件 '{}'", "cannot open the local file", "it does not exist or is not readable",
     "check the path; under the service only its own folders are reachable"},
    {"ERR", "文件内容超过限制！", "the file is too large for a calibration file", "the wrong file was given",
     "give the calibration file"},
    {"ERR", "文件结构错误！", "the file is not a calibration file", "the wrong file, or the device holds a broken one",
     "give the calibration file; `save` it again"},
    {"ERR", "写入响应格式错误", "the device's answer to a written piece cannot be read", kDeviceBadAnswer,
     "repeat `save`"},
    {"ERR", "写入分片失败", "the device failed to write a piece of the file", kDeviceRefused, "repeat `save`"},
    {"ERR", "读出文件失败", "the device failed to read the file back", kDeviceRefused, "repeat `save`"},
    {"ERR", "读出文件分片异常，校验未完成", "reading the file back kept failing its check", "a spoiled link",
     "check the link, repeat `save`"},
    {"ERR", "写入内容读出长度不一致", "the file read back has another length than was written",
     "the device stored it wrongly", "repeat `save`"},
    {"ERR", "写入内容读出后不一致", "the file read back differs from what was written", "the device stored it wrongly",
     "repeat `save`"},
    {"ERR", "写入文件超时，设备无响应", "writing the file: the device stopped answering", kDeviceSilent, kRepeatLink,
     true},
    {"ERR", "读出文件超时，设备无响应", "reading the file back: the device stopped answering", kDeviceSilent,
     kRepeatLink, true},
    {"ERR", "读取文件超时", "reading the file: the device did not answer in time", kDeviceSilent, kRepeatLink, true},
    {"ERR", "设备应答不是文件读取结果", "the device answered something other than the file", kDeviceBadAnswer,
     "repeat `load`"},
    {"ERR", "设备上没有该文件", "the device has no such file", "it was never saved to this device",
     "`save` the calibration file first"},
    {"ERR", "无法打开要保存的文件", "cannot write the local file", "the folder is missing or not writable",
     "give a writable path; under the service only /var/lib/radadodev and /var/log/radadodev"},
    // Progress of the longer tasks (English already; the rows keep the table whole).
    {"WIP", "reading {}: generator {} dBm, device {}, expect {}",
     "RSSI calibration: reading n, the generator level, the device's reading and the reading aimed at", "", kNothing},
    {"WIP", "reading {}: generator {} dBm, device {}, errors {}/{}, good {} of {}, bad {} of {}",
     "sensitivity: reading n, the generator level, the device's reading, its packet errors, and the good and bad "
     "readings so far of those needed",
     "", kNothing},
    {"WIP", "observation {}, open loop: maxGain {} gainA {} gainB {}, power {} dBm",
     "TSSI open-loop search: observation n, the gains tried and the power the analyzer measured", "", kNothing},
    {"WIP", "observation {}, closed loop: initGain {} code {} gainA {} gainB {}, power {} dBm",
     "TSSI closed loop: observation n, the settings tried and the power the analyzer measured", "", kNothing},
    {"WIP", "sent {} of {} bytes", "save: bytes of the file sent to the device", "", kNothing},
    {"WIP", "device stores {} bytes", "save: the device is writing the file", "", kNothing},
    {"WIP", "read back {} of {} bytes", "save: bytes read back from the device for the check", "", kNothing},
    {"WIP", "asked the device for {}", "load: the file was asked for", "", kNothing},
    {"WIP", "round {} of {}", "check target: search round n of 3", "", kNothing},
    {"WIP", "attempt {} of {}", "prepare (of 15) or stopping the radio (of 5): attempt n", "", kNothing},
    {"WIP", "attempt {} of {}: device not ready yet", "prepare: the device is not ready yet, trying again", "",
     kNothing},
    {"WIP", "tone on, settling {} s", "a tone is on; the wait before it is measured", "", kNothing},
    {"WIP", "analyzer sweeping, reading in {} s", "phase noise: the analyzer sweeps before its trace is read", "",
     kNothing},
    {"WIP", "waiting up to {} s for a button press", "the button test waits for the operator", "",
     "press the device's button"},
    {"WIP", "led {} of {}", "LED self-test: step n", "", "watch the device's LEDs"},
    {"WIP", "leds off", "LED self-test: the LEDs are switched off", "", kNothing},
    {"WIP", "round {} of {}: rx {} tx {}", "port test: round n with the received and sent counts", "", kNothing},
    {"WIP", "download requested, waiting up to {} s for the device", "the device downloads the file", "", kNothing},
    {"WIP", "开始重启 ...", "rebooting", "", kNothing},
    {"OK", "重启结束", "the reboot finished", kDone, kNothing},
    {"ERR", "等待重启超时", "the device did not come back after its restart in time", kDeviceSilent,
     "check the device; power-cycle it if it stays silent", true},
    {"ERR", "upgrade指令参数不足!", "`upgrade` needs target, md5 and url", kUsage, "`radctl help upgrade`"},
    {"ERR", "upgrade指令的md5超过32个字符!", "the md5 is longer than 32 characters", kUsage, "check the md5"},
    {"ERR", "upgrade指令的url超过127个字符!", "the url is longer than 127 characters", kUsage, "use a shorter url"},
    {"ERR", "upgrade指令指定了未知升级目标!", "`upgrade` does not know that target", kUsage,
     "`upgrade ram|rom|mcu|app <md5> <url>`"},
    {"WIP", "开始升级 ...", "upgrading", "", kNothing},
    {"WIP", "下载 {}% - {}", "downloading: percent done and the device's message", "", kNothing},
    {"WIP", "下载 100% - {}", "downloaded: the device's message", "", kNothing},
    {"WIP", "升级 {}% - {}", "upgrading: percent done and the device's message", "", kNothing},
    {"WIP", "升级 100% - 等待重启 ...", "upgraded, waiting for the restart", "", kNothing},
    {"OK", "升级、重启结束", "the upgrade and the restart finished", kDone, kNothing},
    {"ERR", "升级过程超时", "the upgrade did not finish in time",
     "the device cannot reach the firmware server, or stalled", "check the url and the firmware server; repeat", true},

    // Mesh
    {"WIP", "已发起组网，等待组网结果", "networking started, waiting for its result", "", kNothing},
    {"WIP", "networking {}-{} {}-{} {}-{} {}-{} {}-{} {}-{} {}-{} {}-{}",
     "the mesh topology: node id and link per node", "", kNothing},
    {"WIP", "measuring client={} task={} ver={} stat={} nodeNum={} {} {} ...", "the mesh measuring report", "",
     kNothing},
    {"OK/ERR", "组网成功", "the mesh was built", kDone, kNothing},
    {"OK/ERR", "组网失败", "the mesh was not built", "the devices did not find each other",
     "check the devices' antennas and distance; repeat"},
    {"ERR", "设备未响应组网指令", "the device did not answer the mesh command in time", kDeviceSilent, kRepeatLink,
     true},
    {"ERR", "组网超时", "the mesh was not built in time", "the other devices are off or out of reach",
     "check the other devices; repeat", true},
};

// Meanings of the result code of a record. An empty task makes an entry the fallback for any task.
// A named task applies to every task whose name starts with it, so "measure rssi" covers measure
// rssiA and rssiB. One code can mean different things per task: -12 is a time-out in general, but
// for check target it means several devices answered, which carries no time-out flag.
constexpr ResultCode kResultCodes[] = {
    {"", 1, "success"},
    {"", -1, "the device's answer cannot be read"},
    {"", -2, "the device reports a failure"},
    {"", -11, "an instrument cannot be opened or set up"},
    {"", -12, "a device or instrument did not answer in time", true},
    {"", 200, "did not answer in time (records of older engines)", true},
    {"", -999, "the task had no timer: a fault of the engine"},
    {"check target", -11, "no blank device answered the search"},
    {"check target", -12, "several blank devices answered; the reply lists them"},
    {"measure rssi", -13, "no RSSI reading, an unusable one, or no confirmation of the end"},
    {"measure rssi", -14, "too many RSSI readings marked not ready"},
    {"measure rssi", -16, "the other path reads stronger: RF cables swapped?"},
    {"measure sense", -13, "no RSSI reading, an unusable one, or no confirmation of the end"},
    {"measure sense", -14, "too many RSSI readings marked not ready"},
    {"measure sense", -17, "too many failed readings: the device fails"},
    {"measure sense", -18, "the other path reads stronger: RF cables swapped?"},
    {"measure tssi", -13, "no TSSI reading, or an unusable one"},
    {"measure tssi", -14, "the analyzer's power query failed"},
    {"measure tssi", -15, "the device did not confirm the end of the test in time", true},
    {"measure tssi", -16, "the measurement took too long"},
    {"measure tssi", -17, "too many control changes: no convergence"},
    {"measure tssi", -18, "path B cannot be calibrated into its range"},
    {"measure phaseNoise", -13, "the analyzer's trace cannot be read"},
    {"save", -11, "the local file cannot be opened"},
    {"save", -12, "the file is too large, or the device stopped answering (the reply says which)"},
    {"save", -13, "the file is not a calibration file"},
    {"save", -14, "the device failed to write a piece"},
    {"save", -15, "reading the file back failed or differs"},
    {"load", -11, "the local file cannot be written"},
    {"load", -13, "the device's file is not a calibration file"},
    {"test mesh", -13, "the mesh was not built"},
};

// Strips blanks, line feeds and carriage returns (not tabs) from both ends, so a text with a
// trailing line feed still equals its pattern.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Matches `text` against a pattern whose `{}` holes each match any run of bytes, the empty run
// included; without a hole the two must be equal. The literal part before the first hole must
// match exactly, then every split point for that hole is tried, recursing on the rest of the
// pattern. For "round {} of {}" and "round 2 of 3", the prefix "round " matches, the split after
// "2" leaves " of 3" for " of {}", and the last hole takes "3".
bool matchFrom(std::string_view pattern, std::string_view text) {
    std::size_t hole = pattern.find("{}");
    if (hole == std::string_view::npos) return pattern == text;
    // A text shorter than the prefix gives a shorter substring and fails here.
    if (text.substr(0, hole) != pattern.substr(0, hole)) return false;
    std::string_view rest = pattern.substr(hole + 2);
    // skip runs up to text.size() inclusive, so a hole can swallow the whole remainder; a hole at
    // the end of a pattern therefore matches any tail.
    for (std::size_t skip = hole; skip <= text.size(); ++skip) {
        if (matchFrom(rest, text.substr(skip))) return true;
    }
    return false;
}

// Counts the bytes of a pattern that lie outside its holes, which findReplyMeaning uses as the
// measure of how specific a row is. "attempt {} of {}" has 16 bytes and two holes, so it scores
// 12. "attempt {} of {}: device not ready yet" scores 34, so it wins on a text that both match.
// Every byte of a multi-byte UTF-8 character counts.
std::size_t fixedLength(std::string_view pattern) {
    std::size_t holes = 0;
    // Each search resumes just past the previous hole, so "{}{}" counts two holes and no hole is
    // counted twice.
    for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++holes;
    return pattern.size() - 2 * holes;
}

// True when every byte is below 0x80, and also for an empty text. englishMeaningLine uses it to
// skip replies that are already plain ASCII.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "<session> <verb> <text>": the verb and the text, or nothing.
bool splitReply(std::string_view reply, std::string_view& verb, std::string_view& text) {
    // The verb runs to the first blank. Without a blank, the whole reply is the verb and the text
    // is empty. A reply that is empty or starts with a blank gives an empty verb and false. "ERR
    // bad ip address" splits into "ERR" and "bad ip address".
    std::size_t blank = reply.find(' ');
    verb = reply.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : reply.substr(blank + 1);
    return !verb.empty();
}

// A cell of a Markdown table: line feeds shown as " / ", pipes escaped, and
// outside code spans "<" too, so that "<session>" is not taken for HTML.
std::string markdownCell(std::string_view text) {
    // A pipe would end the cell, so it is escaped everywhere. "<" stays as is inside backticks
    // because a code span shows its characters literally, and an entity there would appear as
    // written.
    std::string out;
    bool inCode = false;
    for (char c : text) {
        // Each backtick flips the code state and is copied itself; the state starts outside code
        // for every cell.
        if (c == '`') inCode = !inCode;
        if (c == '\n') {
            out += " / ";
        } else if (c == '|') {
            out += "\\|";
        } else if (c == '<' && !inCode) {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The table as a read-only span over static storage, valid for the whole run and in kRows order.
std::span<const ReplyMeaning> replyMeanings() { return kRows; }

// Both sides are trimmed first, so leading or trailing blanks and line ends on either side never
// decide a match.
bool matchesReplyText(std::string_view pattern, std::string_view text) {
    return matchFrom(trimmed(pattern), trimmed(text));
}

// Scans every row and keeps the matching one with the most literal bytes, so a specific pattern
// beats a looser one that also matches. For "attempt 3 of 15: device not ready yet", both attempt
// rows match and the longer one (34 fixed bytes against 12) wins. The comparison is strict, so
// among equally specific matches the earliest row stays. Returns null when no row matches; the
// verb is not compared.
const ReplyMeaning* findReplyMeaning(std::string_view text) {
    const ReplyMeaning* best = nullptr;
    for (const ReplyMeaning& row : kRows) {
        // fixedLength of the current best is recomputed on each comparison; the table is small and
        // constant.
        if (matchesReplyText(row.text, text) && (best == nullptr || fixedLength(row.text) > fixedLength(best->text)))
            best = &row;
    }
    return best;
}

// Builds the English line shown under a final reply. The datagram must start with the session and
// a blank, the verb must be OK or ERR, and the text must hold a non-ASCII byte and match a row;
// any other case gives nothing. With session "s1", "s1 OK 注册成功" gives "  = registered", while "s1
// ERR bad ip address" gives nothing because it is ASCII.
std::optional<std::string> englishMeaningLine(std::string_view datagram, std::string_view session) {
    // A datagram that is only the session, or where the session is not followed by a blank,
    // carries no reply to translate.
    if (datagram.size() <= session.size() || datagram.substr(0, session.size()) != session ||
        datagram[session.size()] != ' ')
        return std::nullopt;
    std::string_view verb;
    std::string_view text;
    // splitReply fails on an empty verb, as when a second blank follows the session directly.
    if (!splitReply(datagram.substr(session.size() + 1), verb, text) || isAscii(text)) return std::nullopt;
    // Progress lines are redrawn in place: only a final reply gets the line.
    if (verb != "OK" && verb != "ERR") return std::nullopt;
    // The meaning comes from the most specific row, whatever verb that row lists.
    const ReplyMeaning* row = findReplyMeaning(text);
    if (row == nullptr) return std::nullopt;
    return "  = " + std::string(row->meaning);
}

// The result codes in table order, over static storage.
std::span<const ResultCode> resultCodes() { return kResultCodes; }

// Looks up the meaning of `code` for `task`. The first entry whose name is a prefix of the task
// wins at once; otherwise the generic entry with that code is returned, or null. For task "measure
// senseA" and -17, the sensitivity entry is found; for "measure phaseNoise" and -11, only the
// generic instrument entry applies.
const ResultCode* findResultCode(std::string_view task, int64_t code) {
    const ResultCode* common = nullptr;
    for (const ResultCode& entry : kResultCodes) {
        if (entry.code != code) continue;
        // A generic entry is remembered rather than returned, because a named entry later in the
        // table takes precedence.
        if (entry.task.empty()) {
            common = &entry;
        } else if (task.substr(0, entry.task.size()) == entry.task) {
            return &entry;
        }
    }
    return common;
}

// Decides whether a task ended on a time-out; `reply` is the reply without its session, as
// replyText gives it. An ERR reply whose text matches a row decides alone through that row's flag.
// Only a non-ERR reply or an unknown text falls back to the result code. So "ERR TIMEOUT" counts
// as a time-out whatever the code, while check target with -12 and an ERR text that matches no row
// does not, because its named entry has no time-out flag although the generic -12 has.
bool endedOnTimeOut(std::string_view task, int64_t result, std::string_view reply) {
    std::string_view verb;
    std::string_view text;
    if (splitReply(reply, verb, text) && verb == "ERR") {
        // A matching row without the flag returns false here, even where the result code alone
        // would have meant a time-out.
        if (const ReplyMeaning* row = findReplyMeaning(text)) return row->timeOut;
    }
    // The code decides only when the reply did not; an unknown code (null) means no time-out.
    const ResultCode* code = findResultCode(task, result);
    return code != nullptr && code->timeOut;
}

// Renders the reply rows and then the result codes as two Markdown tables behind a fixed
// introduction, each in table order, so the output changes only when the tables or this text
// change.
std::string formatReplyTableMarkdown() {
    std::string out =
        "# Replies\n\n"
        "Every text the engine puts into a reply after the session word and the verb, with its meaning in\n"
        "English, its likely cause and what to do. `{}` stands for a part that varies: a number, a name, the\n"
        "device's own words. An ERR that quotes the device's own message is not listed: the device said it.\n"
        "A time-out ending is marked (TIMEOUT in `radctl results`); the result codes follow the replies.\n"
        "Generated from tools/ReplyMeanings.cpp\n"
        "(`build/tools/reply-table > docs/replies.md`); a unit test keeps both equal and the table complete.\n\n"
        "| verb | reply text | meaning | likely cause | what to do |\n"
        "|---|---|---|---|---|\n";
    for (const ReplyMeaning& row : kRows) {
        // Each text is wrapped in backticks before escaping, so its `{}` holes and any "<" show
        // literally while pipes and line feeds are still escaped. A time-out row gets "
        // (time-out)" after its meaning.
        out += "| " + std::string(row.verb) + " | " + markdownCell(std::string("`").append(row.text).append("`")) + " | " +
               markdownCell(row.meaning) +
               (row.timeOut ? " (time-out)" : "") + " | " + markdownCell(row.cause) + " | " + markdownCell(row.action) +
               " |\n";
    }
    // The second section lists every result code with the task it applies to.
    out +=
        "\n## Result codes\n\n"
        "The `result` of a record in results.jsonl. A code listed for a task means that there; the others mean the\n"
        "same in every task. Where a code can end a task in more than one way, the reply says which.\n\n"
        "| task | result | meaning |\n"
        "|---|---|---|\n";
    for (const ResultCode& entry : kResultCodes) {
        // An empty task prints as "any", a named task as a code span, and the code as a signed
        // decimal.
        out += "| " + (entry.task.empty() ? std::string("any") : std::string("`").append(entry.task).append("`")) + " | " +
               std::to_string(entry.code) + " | " + markdownCell(entry.meaning) + (entry.timeOut ? " (time-out)" : "") +
               " |\n";
    }
    return out;
}

}  // namespace radctl
