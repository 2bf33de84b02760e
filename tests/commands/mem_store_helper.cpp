// The collector tests' in-memory store, for the runner's tests too.
#include "../collector/mem_store_helper.cpp"
