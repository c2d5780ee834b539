#include "src/app/run.hpp"

int main(int argc, char** argv) { vt::app::run(vt::app::backend_from_args(argc, argv)); }
