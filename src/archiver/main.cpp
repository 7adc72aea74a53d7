#include "archiver/main.h"

namespace vorn {
int archiver_main(int, char**) { return 0; }
}  // namespace vorn
