// blocksetup: see block_setup.h for the options.
#include <iostream>
#include <string>
#include <vector>

#include "host/tools/blocksetup/block_setup.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return blocksetup::Run(args, std::cout, std::cerr);
}
