// Every allocation of the program is counted: linking allocation_count.cpp replaces the global operator new
// and delete. The benchmarks take the difference around a run.
#pragma once

long AllocationCount();
