#include "lib/run.h"

int main() { velmor::run(); }
