// Writes the test application's registry as C text (prefix "rec") into
// the file named by argv[1]; the build compiles that text into the tests.
#include "export_file.h"
#include "reg_app.h"

int main(int argc, char **argv) { return orvex_test::write_export(argc, argv, &rec_defs, "rec", rec_desc()); }
