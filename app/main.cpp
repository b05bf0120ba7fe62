/*
 * Hands the process arguments to burrow::Main and returns its exit status.
 */
#include "app/Main.h"

int main(int argc, char** argv) { return burrow::Main(argc, argv); }
