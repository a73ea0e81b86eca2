#pragma once
// Texts of the `getprop` page listings and the `getsn`/`getcfg` usage list.

#include "util/FixedText.h"

using ListingText = FixedText<8192>;

void appendPropertyPageList(ListingText* out);
// Appends the property lines of page 1 to 5; false for any other page text.
bool appendPropertyPage(ListingText* out, const char* page);
void appendGetSnUsage(ListingText* out);
