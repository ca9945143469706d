/* The test programs' precompiled header: GoogleTest and the C++ library headers that most test
 * files include. Built once per build tree (tavrik_test_pch in Tavrik.cmake) and given to every
 * test file before its own first line. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
