// Entry point of the flowscribe daemon; arguments are ignored.
#include "app/lifecycle.hpp"

int main() {
    return flowscribe::app::run_daemon();
}
