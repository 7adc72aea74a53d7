// The vorn executable: everything lives in the library.
#include "archiver/main.h"

int main(int argc, char** argv) { return vorn::archiver_main(argc, argv); }
