#include <iostream>

#include "DemoServerProgram.h"

int main(int argc, char** argv) {
  return mx::demo::runDemoServer(argc, argv, std::cout, std::cerr);
}
