// Quorvex: one local process serving the mail interface on the loopback port.
#include "app/startup.hpp"

int main() { return qvx::app::RunMain(); }
