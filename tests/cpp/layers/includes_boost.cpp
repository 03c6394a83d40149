// Compiled (syntax only) by ctest against two layer include roots: it must fail against the
// tree layer's, which does not see src/boost, and pass against the boost layer's.
#include "boost/monitor.h"

int main() { return 0; }
