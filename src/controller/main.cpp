#include "controller/zembra.h"

int main() { return zembra::controller::main_entry(); }
