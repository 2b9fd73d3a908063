// faultmeter's own source, with its entry point renamed so that the fuzz
// target can run it once per input.
#define main faultmeter_main
#include "../../umod/faultmeter/faultmeter.cpp"
