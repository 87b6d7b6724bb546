/*
 * Forwards the command line to ondrix_exchange::tests::main, then returns 0.
 */
#include "registry.hpp"

int main(int argc, char** argv) {
  ondrix_exchange::tests::main(argc, argv);
  return 0;
}
