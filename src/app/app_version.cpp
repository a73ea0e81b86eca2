/*
 * Returns the engine's version as one fixed text.
 */
#include "app/app_version.h"

const char* getAppVersion() { return "46.42v6e7r"; }
