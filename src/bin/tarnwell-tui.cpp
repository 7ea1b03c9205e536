// Process entry: everything up to the exit status is the app's run_process.
#include "app/process_entry.hpp"

#include <unistd.h>

int main(int argc, char** argv) {
  // Abandoned tasks still own their frames; ending here skips tearing them down under the
  // stopped pool.
  _exit(tarnwell::app::run_process(argc, argv));
}
