// vxreg: see reg_tool.h for the commands.
#include <iostream>
#include <string>
#include <vector>

#include "host/tools/vxreg/reg_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vxreg::Run(args, std::cout, std::cerr, std::cin);
}
