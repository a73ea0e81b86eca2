#pragma once
// Device administration commands.

struct ProxyServer;

// `add <ip>`: checks that the address answers pings, then makes it the
// target device.
void handleAdd(ProxyServer* server, char** words, int count);
// Makes a dotted IPv4 address the only device of the table and its target.
void addTarget(ProxyServer* server, const char* text);
// load rssi|tssi_200m_2tx <local file>: the device's file written locally.
void handleLoad(ProxyServer* server, char** words, int count);
// save <local file>: a calibration file written to the device and checked.
void handleSave(ProxyServer* server, char** words, int count);
