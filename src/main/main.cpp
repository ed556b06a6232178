// The quellis program: the REST service.
#include "main/startup.hpp"

int main(int argc, char** argv) { return quellis::main::Main(argc, argv); }
