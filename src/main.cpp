/*
 * Entry point that passes the result of release_origins() to run().
 */
#include "app/run.h"

int main() { velmor::run(velmor::release_origins()); }
