// The start-up reference of bench/throughput: about the least a C++ program
// can do between being started and answering, read one line from standard
// input and write one line back, through the standard streams.

#include <iostream>
#include <string>

int main() {
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    std::cout << "{\"id\":1,\"ok\":true,\"result\":{}}\n" << std::flush;
    return 0;
}
