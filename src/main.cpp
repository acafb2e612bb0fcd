#include "lib/run.h"

int main() { velmor::run(velmor::release_origins()); }
