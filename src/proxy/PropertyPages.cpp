#include "proxy/PropertyPages.h"

void appendPropertyPageList(ListingText*) {}
bool appendPropertyPage(ListingText*, const char*) { return false; }
void appendGetSnUsage(ListingText*) {}
