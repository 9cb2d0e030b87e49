/*
 * Hands the process arguments to the probe's dispatcher and returns its exit code.
 */
#include "probe.hpp"

int main(int argc, char** argv) { return tarvel::probe::run(argc, argv); }
