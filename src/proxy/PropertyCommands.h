#pragma once
// getprop and setprop: the device's property pages.

struct ProxyServer;

// getprop: the page list; getprop <page>: a page's properties; getprop
// <page> <tag>: one property read from the device (3 1: the firmware
// version, answered in the property form).
void handleGetProp(ProxyServer* server, char** words, int count);
// setprop <page> <tag> <len> <data>
void handleSetProp(ProxyServer* server, char** words, int count);
