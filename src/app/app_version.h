#pragma once

// The engine's version text, printed by "-v" and answered to `version`.
const char* getAppVersion();
