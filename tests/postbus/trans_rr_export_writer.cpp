// Writes the request and reply application's registry as C text (prefix
// "rr") into the file named by argv[1]; the build compiles it into the test.
#include "export_file.h"
#include "trans_rr_app.h"

int main(int argc, char **argv) { return orvex_test::write_export(argc, argv, &rr_defs, "rr", rr_desc()); }
