// The built program run as a user runs it: arguments, standard input, files;
// standard output, standard error and the exit code compared exactly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/examples.h"
#include "support/gzip_text.h"
#include "support/run_binary.h"

// Runs the built binary and compares what it leaves behind with expected texts put together from
// shared pieces. Two tables, cli_cases and reference_cases, hold arguments, input bytes and
// expected results, and one loop test walks each of them. The remaining tests arrange what a table
// row can't: environment variables, closed descriptors, limits, a terminal, gzip files and outputs
// that alias the input. Expected standard error is built in the order the program writes it: the
// banner, the stage lines reached, an error if there is one, then the elapsed line, whose value
// mask_elapsed hides. A change to a message or stage line in the program therefore has to be made
// in these constants too.
static const std::string usage =
    "\nUsage: quillmere <options>\n"
    "Where <options> may include:\n"
    "   -in <path>      - Specify input alignment file (stdin if omitted)\n"
    "   -out <path>     - Specify the output file name (stdout if omitted)\n"
    "   -n-threads <N>  - Use N threads (cores) (1 by default).\n"
    "   -help           - Pring help message.\n"
    "   -format <form>  - Output layout: phylip (default), phylip-lower, tsv, csv, pairs, clusters.\n"
    "   -max-dist <D>   - With -format pairs or -nearest: only pairs at most D apart. With clusters: "
    "D1,D2,...\n"
    "   -version        - Print the version.\n"
    "   -count <rule>   - What counts: all bytes (default), acgt (SNPs), iupac (disjoint base sets).\n"
    "   -names <how>    - Names: the whole header line (whole, default) or its first word (word).\n"
    "   -ref <path>     - Count each input sequence against each sequence of this alignment (tsv, csv, "
    "pairs).\n"
    "   -sites <yes|no> - With -format pairs or -nearest, add the positions each pair compares (no by "
    "default).\n"
    "   -nearest <K>    - Each sequence's K nearest others (ties kept), as -format pairs writes them.\n";

// A refused value is told with what the option takes.
static std::string refused(const std::string &option, const std::string &value, const std::string &accepted)
{
    // The value is quoted just as it was given, so an empty one or a trailing space stays visible.
    // refused("-count", "snp", "one of all, acgt, iupac") gives the line Can't parse -count
    // option, then an indented line saying "snp" is not one of all, acgt, iupac.
    return "Can't parse " + option + " option\n  \"" + value + "\" is not " + accepted + "\n";
}
// The upper bound is the largest signed 32-bit number, so 2147483648 is refused here while
// 2147483647 passes the parser and is lowered later to what can start. Zero, a sign of minus,
// trailing letters and a trailing space all end in this same text.
static std::string bad_threads(const std::string &value)
{
    return refused("-n-threads", value, "a whole number from 1 to 2147483647");
}
// The match is exact: TSV in capitals and "csv " with a space are refused like xml. A new layout
// has to be added to this list as well as to the usage text.
static std::string bad_format(const std::string &value)
{
    return refused("-format", value, "one of phylip, phylip-lower, tsv, csv, pairs, clusters");
}
// Zero is in range here, unlike for -n-threads and -nearest, because a distance of 0 asks for
// identical sequences. The top value is the largest unsigned 32-bit number; one more, 4294967296,
// is refused rather than wrapped to 0.
static std::string bad_max_dist(const std::string &value)
{
    return refused("-max-dist", value, "a whole number from 0 to 4294967295");
}
// Rule names are case-sensitive, so ACGT is refused although acgt is a rule. The refusal comes
// while the options are read, before a missing input file could be reported.
static std::string bad_count(const std::string &value)
{
    return refused("-count", value, "one of all, acgt, iupac");
}
// N, ambiguity codes, case and gaps: each rule counts them its own way.
static const std::string rule_seqs = ">a\nACGTNR-\n>b\nAcGTAY.\n>c\nTCGTNA-\n";
// Expected when one distance is given but the layout in force at the end takes none. The layout is
// judged after all options are read: pairs followed by a later -format csv still ends here.
static const std::string max_dist_alone = "-max-dist works only with -format pairs\n";
// Only a final value of yes brings this up: -sites yes followed by -sites no runs normally with
// the square matrix. As with -max-dist, a later -format that replaces pairs makes the option
// refused.
static const std::string sites_alone = "-sites works only with -format pairs\n";
// Only the exact words yes and no pass; Yes, 1 and an empty value are refused as soon as they are
// parsed.
static std::string bad_sites(const std::string &value)
{
    return refused("-sites", value, "one of yes, no");
}
// The rule is not named in the stage lines, so one text serves all three. For a and b of
// rule_seqs, all counts 4 of 7 positions: C/c, N/A, R/Y and -/. differ as bytes. Under acgt case
// is ignored and only the first 4 positions hold bases on both sides, so the distance is 0 of 4.
// Under iupac R and Y share no base and count 1, while N and gaps are not compared, which gives 1
// of 5. Sequences b and c are 2 apart under iupac, so -max-dist 1 drops them.
static const std::string rule_stages =
    "Reading alignment\n - 3 sequences, length: 7 bp\nConverting alignment to "
    "columns\nComputing distances\nSaving distances as a list of pairs\n";
// QUILLMERE_VERSION is a string literal supplied by the build and joined at compile time, so the
// expected text follows the version without an edit here. The version goes to standard output,
// whereas the help text goes to standard error.
static const std::string version = "quillmere " QUILLMERE_VERSION "\n";
// Stops before the saving line, so that each layout can add its own and so that failures found
// between computing and saving, such as a tab in a name, can be appended directly. The constants
// built from it must stay below it: objects in one source file are initialized in the order they
// are defined.
static const std::string stdin_read = "Reading alignment\n - 2 sequences, length: 4 bp\n"
                                      "Converting alignment to columns\nComputing distances\n";
// The layout used when no -format is given. In its matrix a name is padded to 10 characters and
// each distance is right-aligned in 8, so bb is followed by 15 spaces and its digit ends at column
// 18. A tab inside a name counts as one character and is kept, which tsv and pairs refuse.
static const std::string stdin_stages = stdin_read + "Saving distances in PHYLIP format\n";
// Each unordered pair is written once, the earlier sequence first, so two sequences give one row.
// With -max-dist 0 the only pair, at distance 1, is dropped: the output is empty but the run still
// succeeds and prints this same text.
static const std::string pairs_stages = stdin_read + "Saving distances as a list of pairs\n";
// Names can't be quoted in this layout, so a tab in one ends the run after the distances are
// computed and before this saving line appears.
static const std::string tsv_stages = stdin_read + "Saving distances as a tab-separated table\n";
// A name with a comma or a quote is wrapped in quotes and its own quotes are doubled: a,"b"
// becomes "a,""b""". A tab needs no quoting here and stays as it is, but a carriage return in a
// name is refused.
static const std::string csv_stages = stdin_read + "Saving distances as a comma-separated table\n";
// Ties at every distance: a and e, b and c identical; d 2 from b and c.
static const std::string five_seqs = ">a\nACGTACGT\n>b\nACGTACGA\n>c\nACGTACGA\n>d\nTCGTACCA\n>e\nACGTACGT\n";
// The distances behind the nearest and cluster rows: a and e are equal, b and c are equal, and the
// two groups differ only in the last base, so they are 1 apart. d differs from b and c at
// positions 1 and 7, which makes 2, and from a and e also at the last position, which makes 3.
static const std::string five_read = "Reading alignment\n - 5 sequences, length: 8 bp\n"
                                     "Converting alignment to columns\nComputing distances\n";
// K fixes a cut-off distance, not a row count. With K = 2, a takes e at 0 and then b at 1, and c
// is kept because it ties with b, so a has three rows. d takes b and c at 2 and leaves out a and e
// at 3. Rows for one sequence go by distance, then by input order, and a pair can appear from both
// sides.
static const std::string nearest_stages = five_read + "Saving the nearest sequences as a list of pairs\n";
// Clusters are numbered by their first member in input order. At distance 0 the groups are a e, b
// c and d, numbered 1, 2 and 3. At 1 the first two join, which makes d number 2. At 3 d joins as
// well, through b at distance 2, and everything is cluster 1.
static const std::string cluster_stages = five_read + "Saving single-linkage clusters\n";
// The lower bound is 1, as asking for 0 neighbours is refused. A K above the number of other
// sequences is not an error: 4294967295 with two sequences writes the one neighbour each of them
// has.
static std::string bad_nearest(const std::string &value)
{
    return refused("-nearest", value, "a whole number from 1 to 4294967295");
}
// The whole option value is quoted, not the item at fault, so "1,x" is shown in full. This wording
// belongs to -format clusters; a bad single value with -format pairs is told by bad_max_dist.
static std::string bad_max_dist_list(const std::string &value)
{
    return refused("-max-dist", value, "a list of whole numbers from 0 to 4294967295");
}
// -nearest picks the pairs layout by itself, so it can stand without -format. Naming any other
// layout is a conflict, clusters included, even when that layout has the -max-dist it needs.
static const std::string nearest_layout =
    "-nearest writes the pairs layout: use -format pairs or no -format\n";
// A list of valid numbers outside clusters ends here, also with -nearest or with no layout named.
// It takes the place of max_dist_alone, which is for a single number.
static const std::string list_alone = "-max-dist takes a list of distances only with -format clusters\n";
// The order must be strictly ascending: 1,2,2 is refused just as 3,1 is. Each distance becomes a
// column of the cluster table.
static const std::string list_order = "-max-dist takes its distances in ascending order, each once\n";
// An item made only of blanks counts as empty, so "1, " ends here like "1,,3". Blanks around a
// number are fine: " +1" is read as 1.
static const std::string list_gap = "-max-dist has an empty item in its list\n";
// Clusters have no default distance, so the option is required. The check runs before the input is
// opened, and a nonexistent -in path does not change the message.
static const std::string clusters_alone =
    "-format clusters needs -max-dist: the distances D1,D2,... to join samples within\n";

// One run of the program and all it must produce. Rows are filled by position in cli_cases, so the
// order of the fields must not change without changing every row.
struct cli_case {
    // Shown by SCOPED_TRACE when a check fails, which is the only way to tell which row of the
    // table it was.
    const char *what;
    // The arguments after the program name; an empty list runs the program with none, so it reads
    // standard input and writes the square matrix.
    std::vector<std::string> args;
    // Bytes fed to standard input. Several failing rows give a valid alignment here, so the
    // failure can only come from the options and not from an empty input.
    std::string input;
    // Empty in rows that fail, which also checks that no part of a matrix is written before an
    // error is found.
    std::string out;
    std::string err; // after the banner, elapsed value masked
    int code;
};

// A function rather than a static table, so its strings are joined when the test runs, after the
// constants it uses are initialized. A hex escape in a C++ string takes in every hex digit that
// follows it, so a control byte followed by a letter such as d has to be split into two literals.
static std::vector<cli_case> cli_cases()
{
    // The rows fix the order in which the program decides. Arguments are taken as name and value
    // pairs from the left, and the first unknown name or bad value ends the run. -help and
    // -version, met where a name is expected, end it with success, but as a value -help is just a
    // file name. Conflicts between options are judged only after the whole line is read, so
    // -version wins over a stray -max-dist. Only then are files opened; rows with /nonexistent as
    // input prove that the earlier checks come first.
    return {
        {"help", {"-help"}, "", "", usage + elapsed, 0},
        {"help after a pair", {"-in", "a", "-help"}, "", "", usage + elapsed, 0},
        {"help as a name with a value", {"-help", "x"}, "", "", usage + elapsed, 0},
        {"help as other tools spell it", {"-h"}, "", "", usage + elapsed, 0},
        {"help with two dashes", {"-in", "a", "--help"}, "", "", usage + elapsed, 0},
        {"unknown option has no line end",
         {"-x"},
         "",
         "",
         "Unrecognized option: \"-x\" - Use \"-help\" for help" + elapsed,
         1},
        {"lone -in", {"-in"}, "", "", "Unrecognized option: \"-in\" - Use \"-help\" for help" + elapsed, 1},
        {"first unknown name wins",
         {"in", "x", "y", "-help"},
         "",
         "",
         "Unrecognized option: \"in\" - Use \"-help\" for help" + elapsed,
         1},
        {"unknown name after a pair",
         {"-in", "a", "x", "y"},
         "",
         "",
         "Unrecognized option: \"x\" - Use \"-help\" for help" + elapsed,
         1},
        {"value is never an option",
         {"-in", "-help"},
         "",
         "",
         "Can't open alignment file \"-help\"\n  No such file or directory\n" + elapsed,
         1},
        {"threads 0", {"-n-threads", "0"}, "", "", bad_threads("0") + elapsed, 1},
        {"threads 0000", {"-n-threads", "0000"}, "", "", bad_threads("0000") + elapsed, 1},
        {"threads abc", {"-n-threads", "abc"}, "", "", bad_threads("abc") + elapsed, 1},
        {"threads 4x", {"-n-threads", "4x"}, "", "", bad_threads("4x") + elapsed, 1},
        {"threads -2", {"-n-threads", "-2"}, "", "", bad_threads("-2") + elapsed, 1},
        {"threads 4294967296", {"-n-threads", "4294967296"}, "", "", bad_threads("4294967296") + elapsed, 1},
        {"threads above the signed range",
         {"-n-threads", "2147483648"},
         "",
         "",
         bad_threads("2147483648") + elapsed,
         1},
        {"threads empty", {"-n-threads", ""}, "", "", bad_threads("") + elapsed, 1},
        {"threads trailing space", {"-n-threads", "3 "}, "", "", bad_threads("3 ") + elapsed, 1},
        {"no arguments", {}, two_seqs, two_matrix, stdin_stages + elapsed, 0},
        {"one thread",
         {"-n-threads", "1"},
         two_seqs,
         two_matrix,
         "Using 1 thread\n" + stdin_stages + elapsed,
         0},
        {"padded thread count",
         {"-n-threads", "+0003"},
         two_seqs,
         two_matrix,
         "Using 3 threads\n" + stdin_stages + elapsed,
         0},
        {"repeated option overwrites",
         {"-n-threads", "5", "-n-threads", "2"},
         two_seqs,
         two_matrix,
         "Using 5 threads\nUsing 2 threads\n" + stdin_stages + elapsed,
         0},
        {"version", {"-version"}, "", version, elapsed, 0},
        {"version after a pair", {"-format", "tsv", "-version"}, "", version, elapsed, 0},
        {"version wins over a lone -max-dist", {"-max-dist", "3", "-version"}, "", version, elapsed, 0},
        {"help wins over a lone -max-dist", {"-max-dist", "3", "-help"}, "", "", usage + elapsed, 0},
        {"version as a name with a value", {"-version", "x"}, "", version, elapsed, 0},
        {"version with two dashes", {"--version"}, "", version, elapsed, 0},
        {"a single dash is no version",
         {"-v"},
         "",
         "",
         "Unrecognized option: \"-v\" - Use \"-help\" for help" + elapsed,
         1},
        {"format unknown", {"-format", "xml"}, "", "", bad_format("xml") + elapsed, 1},
        {"count unknown", {"-count", "snp"}, "", "", bad_count("snp") + elapsed, 1},
        {"count is case-sensitive", {"-count", "ACGT"}, "", "", bad_count("ACGT") + elapsed, 1},
        {"count empty", {"-count", ""}, "", "", bad_count("") + elapsed, 1},
        {"count stops before the input",
         {"-count", "x", "-in", "/nonexistent"},
         "",
         "",
         bad_count("x") + elapsed,
         1},
        {"count all by name",
         {"-count", "all", "-format", "pairs"},
         rule_seqs,
         "a\tb\t4\na\tc\t2\nb\tc\t5\n",
         "Reading alignment\n - 3 sequences, length: 7 bp\nConverting alignment to columns\nComputing "
         "distances\n"
         "Saving distances as a list of pairs\n" +
             elapsed,
         0},
        {"count acgt",
         {"-count", "acgt", "-format", "pairs"},
         rule_seqs,
         "a\tb\t0\na\tc\t1\nb\tc\t1\n",
         "Reading alignment\n - 3 sequences, length: 7 bp\nConverting alignment to columns\nComputing "
         "distances\n"
         "Saving distances as a list of pairs\n" +
             elapsed,
         0},
        {"count iupac with a threshold",
         {"-count", "iupac", "-format", "pairs", "-max-dist", "1"},
         rule_seqs,
         "a\tb\t1\na\tc\t1\n",
         "Reading alignment\n - 3 sequences, length: 7 bp\nConverting alignment to columns\nComputing "
         "distances\n"
         "Saving distances as a list of pairs\n" +
             elapsed,
         0},
        {"sites under all: the length",
         {"-count", "all", "-format", "pairs", "-sites", "yes"},
         rule_seqs,
         "a\tb\t4\t7\na\tc\t2\t7\nb\tc\t5\t7\n",
         rule_stages + elapsed,
         0},
        {"sites under acgt: both bytes bases",
         {"-sites", "yes", "-count", "acgt", "-format", "pairs"},
         rule_seqs,
         "a\tb\t0\t4\na\tc\t1\t4\nb\tc\t1\t4\n",
         rule_stages + elapsed,
         0},
        {"sites under iupac with a threshold, on threads",
         {"-count", "iupac", "-format", "pairs", "-max-dist", "1", "-sites", "yes", "-n-threads", "2"},
         rule_seqs,
         "a\tb\t1\t5\na\tc\t1\t5\n",
         "Using 2 threads\n" + rule_stages + elapsed,
         0},
        {"sites no: three columns",
         {"-format", "pairs", "-sites", "no", "-count", "acgt"},
         rule_seqs,
         "a\tb\t0\na\tc\t1\nb\tc\t1\n",
         rule_stages + elapsed,
         0},
        {"sites yes then no",
         {"-sites", "yes", "-sites", "no"},
         two_seqs,
         two_matrix,
         stdin_stages + elapsed,
         0},
        {"sites with the square", {"-sites", "yes"}, two_seqs, "", sites_alone + elapsed, 1},
        {"sites with csv, before the input",
         {"-format", "csv", "-sites", "yes", "-in", "/nonexistent"},
         "",
         "",
         sites_alone + elapsed,
         1},
        {"sites with pairs overwritten",
         {"-format", "pairs", "-sites", "yes", "-format", "phylip-lower"},
         two_seqs,
         "",
         sites_alone + elapsed,
         1},
        {"sites Yes", {"-format", "pairs", "-sites", "Yes"}, "", "", bad_sites("Yes") + elapsed, 1},
        {"sites empty", {"-format", "pairs", "-sites", ""}, "", "", bad_sites("") + elapsed, 1},
        {"sites 1, before the input",
         {"-sites", "1", "-in", "/nonexistent"},
         "",
         "",
         bad_sites("1") + elapsed,
         1},
        {"lone -sites",
         {"-format", "pairs", "-sites"},
         "",
         "",
         "Unrecognized option: \"-sites\" - Use \"-help\" for help" + elapsed,
         1},
        {"format is case-sensitive", {"-format", "TSV"}, "", "", bad_format("TSV") + elapsed, 1},
        {"format empty", {"-format", ""}, "", "", bad_format("") + elapsed, 1},
        {"format with a trailing space", {"-format", "csv "}, "", "", bad_format("csv ") + elapsed, 1},
        {"format stops before the input",
         {"-format", "x", "-in", "/nonexistent"},
         "",
         "",
         bad_format("x") + elapsed,
         1},
        {"lone -format",
         {"-format"},
         "",
         "",
         "Unrecognized option: \"-format\" - Use \"-help\" for help" + elapsed,
         1},
        {"max-dist abc", {"-format", "pairs", "-max-dist", "abc"}, "", "", bad_max_dist("abc") + elapsed, 1},
        {"max-dist -1", {"-format", "pairs", "-max-dist", "-1"}, "", "", bad_max_dist("-1") + elapsed, 1},
        {"max-dist empty", {"-format", "pairs", "-max-dist", ""}, "", "", bad_max_dist("") + elapsed, 1},
        {"max-dist 4294967296",
         {"-format", "pairs", "-max-dist", "4294967296"},
         "",
         "",
         bad_max_dist("4294967296") + elapsed,
         1},
        {"max-dist without a layout", {"-max-dist", "3"}, two_seqs, "", max_dist_alone + elapsed, 1},
        {"max-dist with the square",
         {"-max-dist", "3", "-format", "phylip"},
         two_seqs,
         "",
         max_dist_alone + elapsed,
         1},
        {"max-dist with tsv, before the input",
         {"-format", "tsv", "-max-dist", "3", "-in", "/nonexistent"},
         "",
         "",
         max_dist_alone + elapsed,
         1},
        {"max-dist with pairs overwritten",
         {"-format", "pairs", "-max-dist", "3", "-format", "csv"},
         two_seqs,
         "",
         max_dist_alone + elapsed,
         1},
        {"square by name", {"-format", "phylip"}, two_seqs, two_matrix, stdin_stages + elapsed, 0},
        {"lower triangle",
         {"-format", "phylip-lower"},
         two_seqs,
         "    2\na         \nbb               1\n",
         stdin_read + "Saving distances in PHYLIP lower-triangular format\n" + elapsed,
         0},
        {"tsv", {"-format", "tsv"}, two_seqs, "\ta\tbb\na\t0\t1\nbb\t1\t0\n", tsv_stages + elapsed, 0},
        {"csv", {"-format", "csv"}, two_seqs, ",a,bb\na,0,1\nbb,1,0\n", csv_stages + elapsed, 0},
        {"csv quotes names",
         {"-format", "csv"},
         ">a,\"b\"\nACGT\n>c\td\nACGA\n",
         ",\"a,\"\"b\"\"\",c\td\n\"a,\"\"b\"\"\",0,1\nc\td,1,0\n",
         csv_stages + elapsed,
         0},
        {"pairs", {"-format", "pairs"}, two_seqs, "a\tbb\t1\n", pairs_stages + elapsed, 0},
        {"pairs within the distance",
         {"-max-dist", "1", "-format", "pairs"},
         two_seqs,
         "a\tbb\t1\n",
         pairs_stages + elapsed,
         0},
        {"pairs past the distance",
         {"-format", "pairs", "-max-dist", "+0"},
         two_seqs,
         "",
         pairs_stages + elapsed,
         0},
        {"pairs with the largest distance",
         {"-format", "pairs", "-max-dist", "4294967295", "-n-threads", "2"},
         two_seqs,
         "a\tbb\t1\n",
         "Using 2 threads\n" + pairs_stages + elapsed,
         0},
        {"nearest",
         {"-nearest", "1"},
         five_seqs,
         "a\te\t0\nb\tc\t0\nc\tb\t0\nd\tb\t2\nd\tc\t2\ne\ta\t0\n",
         nearest_stages + elapsed,
         0},
        {"nearest with the ties of the last",
         {"-format", "pairs", "-nearest", "2", "-n-threads", "2"},
         five_seqs,
         "a\te\t0\na\tb\t1\na\tc\t1\nb\tc\t0\nb\ta\t1\nb\te\t1\nc\tb\t0\nc\ta\t1\nc\te\t1\n"
         "d\tb\t2\nd\tc\t2\ne\ta\t0\ne\tb\t1\ne\tc\t1\n",
         "Using 2 threads\n" + nearest_stages + elapsed,
         0},
        {"nearest within a distance",
         {"-nearest", "2", "-max-dist", "0"},
         five_seqs,
         "a\te\t0\nb\tc\t0\nc\tb\t0\ne\ta\t0\n",
         nearest_stages + elapsed,
         0},
        {"nearest with the positions compared",
         {"-nearest", "1", "-sites", "yes", "-count", "acgt"},
         ">a\nACGTNNACGT\n>b\nACGAACAC-T\n>c\nACGTAACGTT\n",
         "a\tb\t1\t7\nb\ta\t1\t7\nc\ta\t3\t8\n",
         "Reading alignment\n - 3 sequences, length: 10 bp\nConverting alignment to columns\nComputing "
         "distances\nSaving the nearest sequences as a list of pairs\n" +
             elapsed,
         0},
        {"nearest more than there are",
         {"-nearest", "4294967295"},
         two_seqs,
         "a\tbb\t1\nbb\ta\t1\n",
         stdin_read + "Saving the nearest sequences as a list of pairs\n" + elapsed,
         0},
        {"nearest of a lone sequence",
         {"-nearest", "3"},
         ">only\nACGT\n",
         "",
         "Reading alignment\n - 1 sequences, length: 4 bp\nConverting alignment to columns\nComputing "
         "distances\nSaving the nearest sequences as a list of pairs\n" +
             elapsed,
         0},
        {"nearest 0", {"-nearest", "0"}, five_seqs, "", bad_nearest("0") + elapsed, 1},
        {"nearest -1", {"-nearest", "-1"}, five_seqs, "", bad_nearest("-1") + elapsed, 1},
        {"nearest empty", {"-nearest", ""}, five_seqs, "", bad_nearest("") + elapsed, 1},
        {"nearest 4294967296",
         {"-nearest", "4294967296"},
         five_seqs,
         "",
         bad_nearest("4294967296") + elapsed,
         1},
        {"nearest with tsv", {"-nearest", "1", "-format", "tsv"}, five_seqs, "", nearest_layout + elapsed, 1},
        {"nearest with the square, before the input",
         {"-format", "phylip", "-nearest", "1", "-in", "/nonexistent"},
         "",
         "",
         nearest_layout + elapsed,
         1},
        {"nearest with clusters",
         {"-nearest", "1", "-format", "clusters", "-max-dist", "1"},
         five_seqs,
         "",
         nearest_layout + elapsed,
         1},
        {"nearest with a list",
         {"-nearest", "1", "-max-dist", "1,2"},
         five_seqs,
         "",
         list_alone + elapsed,
         1},
        {"tab in a name for nearest",
         {"-nearest", "1"},
         ">a\nACGT\n>b\tc\nACGA\n",
         "",
         stdin_read +
             "Sequence 2 \"b\\tc\" has a tab or a line end in its name, which -format pairs can't hold\n" +
             elapsed,
         1},
        {"clusters",
         {"-format", "clusters", "-max-dist", "0,1,3"},
         five_seqs,
         "name\t0\t1\t3\na\t1\t1\t1\nb\t2\t1\t1\nc\t2\t1\t1\nd\t3\t2\t1\ne\t1\t1\t1\n",
         cluster_stages + elapsed,
         0},
        {"clusters at one distance, spaces and a plus sign",
         {"-max-dist", " +1", "-format", "clusters", "-n-threads", "2"},
         five_seqs,
         "name\t1\na\t1\nb\t1\nc\t1\nd\t2\ne\t1\n",
         "Using 2 threads\n" + cluster_stages + elapsed,
         0},
        {"clusters of a lone sequence",
         {"-format", "clusters", "-max-dist", "0,4294967295"},
         ">only\nACGT\n",
         "name\t0\t4294967295\nonly\t1\t1\n",
         "Reading alignment\n - 1 sequences, length: 4 bp\nConverting alignment to columns\nComputing "
         "distances\nSaving single-linkage clusters\n" +
             elapsed,
         0},
        {"clusters without -max-dist", {"-format", "clusters"}, five_seqs, "", clusters_alone + elapsed, 1},
        {"clusters without -max-dist, before the input",
         {"-format", "clusters", "-in", "/nonexistent"},
         "",
         "",
         clusters_alone + elapsed,
         1},
        {"clusters out of order",
         {"-format", "clusters", "-max-dist", "3,1"},
         five_seqs,
         "",
         list_order + elapsed,
         1},
        {"clusters repeated",
         {"-format", "clusters", "-max-dist", "1,2,2"},
         five_seqs,
         "",
         list_order + elapsed,
         1},
        {"clusters with an empty item",
         {"-format", "clusters", "-max-dist", "1,,3"},
         five_seqs,
         "",
         list_gap + elapsed,
         1},
        {"clusters with a last empty item",
         {"-format", "clusters", "-max-dist", "1, "},
         five_seqs,
         "",
         list_gap + elapsed,
         1},
        {"clusters with an item no number",
         {"-format", "clusters", "-max-dist", "1,x"},
         five_seqs,
         "",
         bad_max_dist_list("1,x") + elapsed,
         1},
        {"clusters with an item too large",
         {"-format", "clusters", "-max-dist", "1,4294967296"},
         five_seqs,
         "",
         bad_max_dist_list("1,4294967296") + elapsed,
         1},
        {"a list with pairs",
         {"-format", "pairs", "-max-dist", "1,3"},
         five_seqs,
         "",
         list_alone + elapsed,
         1},
        {"a list without a layout", {"-max-dist", "1,3"}, five_seqs, "", list_alone + elapsed, 1},
        {"tab in a name for clusters",
         {"-format", "clusters", "-max-dist", "1"},
         ">a\nACGT\n>b\tc\nACGA\n",
         "",
         stdin_read +
             "Sequence 2 \"b\\tc\" has a tab or a line end in its name, which -format clusters can't hold\n" +
             elapsed,
         1},
        {"tab in a name for tsv",
         {"-format", "tsv"},
         ">a\nACGT\n>b\tc\nACGA\n",
         "",
         "Reading alignment\n - 2 sequences, length: 4 bp\nConverting alignment to columns\nComputing "
         "distances\n"
         "Sequence 2 \"b\\tc\" has a tab or a line end in its name, which -format tsv can't hold\n" +
             elapsed,
         1},
        {"tab in a name for pairs",
         {"-format", "pairs"},
         ">a\tz\nACGT\n>b\nACGA\n",
         "",
         stdin_read +
             "Sequence 1 \"a\\tz\" has a tab or a line end in its name, which -format pairs can't hold\n" +
             elapsed,
         1},
        {"carriage return in a name for csv",
         {"-format", "csv"},
         ">a\rz\nACGT\n>b\nACGA\n",
         "",
         stdin_read + "Sequence 1 \"a\\rz\" has a line end in its name, which -format csv can't hold\n" +
             elapsed,
         1},
        {"tab in a name for the square",
         {},
         ">a\tz\nACGT\n>bb\nACGA\n",
         "    2\na\tz              0       1\nbb               1       0\n",
         stdin_stages + elapsed,
         0},
        {"dash reads standard input", {"-in", "-"}, two_seqs, two_matrix, stdin_stages + elapsed, 0},
        {"dash writes standard output",
         {"-out", "-", "-format", "pairs"},
         two_seqs,
         "a\tbb\t1\n",
         pairs_stages + elapsed,
         0},
        {"missing input file",
         {"-in", "/nonexistent/a.fasta"},
         "",
         "",
         "Can't open alignment file \"/nonexistent/a.fasta\"\n  No such file or directory\n" + elapsed,
         1},
        {"a directory as input",
         {"-in", "/"},
         "",
         "",
         "Loading alignment from \"/\"\nCan't read alignment file \"/\"\n  Is a directory\n" + elapsed,
         1},
        {"output in a directory",
         {"-out", "/"},
         two_seqs,
         "",
         "Can't create output file \"/\"\n  Is a directory\n" + elapsed,
         1},
        {"output nowhere",
         {"-out", "/nonexistent/x"},
         two_seqs,
         "",
         "Can't create output file \"/nonexistent/x\"\n  No such file or directory\n" + elapsed,
         1},
        {"full disk",
         {"-out", "/dev/full"},
         two_seqs,
         "",
         stdin_stages + "Can't write output file \"/dev/full\"\n  No space left on device\n" + elapsed,
         1},
        {"empty input",
         {},
         "",
         "",
         "Reading alignment\nUnrecognized alignment format\n  the input is empty\n" + elapsed,
         1},
        {"FASTQ input",
         {},
         "@r1\nACGT\n+\nIIII\n",
         "",
         "Reading alignment\nUnrecognized alignment format\n"
         "  it starts with '@', as FASTQ does; a FASTA alignment starts with '>'\n" +
             elapsed,
         1},
        {"a byte-order mark",
         {},
         "\xef\xbb\xbf>a\nACGT\n>b\nACGA\n",
         "",
         "Reading alignment\nUnrecognized alignment format\n"
         "  it starts with a UTF-8 byte-order mark; a FASTA alignment starts with '>'\n" +
             elapsed,
         1},
        {"CLUSTAL text",
         {},
         "CLUSTAL W (1.83) multiple sequence alignment\n\na    ACGT\nb    ACGA\n",
         "",
         "Reading alignment\nUnrecognized alignment format\n  its first line does not start with '>'\n" +
             elapsed,
         1},
        {"unequal lengths",
         {},
         ">a\nACGT\n>b\nACG\n",
         "",
         "Reading alignment\nError: Sequences don't have same lengths\n"
         "  sequence 2 \"b\" has 3 bp, the first has 4 bp\n" +
             elapsed,
         1},
        {"a longer sequence",
         {},
         ">a\nACGT\n>b\nACGT\n>c c\nACGTACGT\n",
         "",
         "Reading alignment\nError: Sequences don't have same lengths\n"
         "  sequence 3 \"c c\" has more than 4 bp, the first has 4 bp\n" +
             elapsed,
         1},
        {"empty name",
         {},
         ">a\nACGT\n>\nACGT\n",
         "",
         "Reading alignment\nError: empty sequence name in the alignment\n" + elapsed,
         1},
        {"empty first sequence",
         {},
         ">a\n>b\nACGT\n",
         "",
         "Reading alignment\nError: Empty sequence in the alignment\n" + elapsed,
         1},
        // Headers as NCBI writes them: the first word names the sequence.
        {"names by their first word",
         {"-names", "word", "-format", "pairs"},
         ">MN908947.3 Severe acute respiratory\nACGT\n>\t b2\tc d\nACGA\n",
         "MN908947.3\tb2\t1\n",
         pairs_stages + elapsed,
         0},
        {"whole names as by default",
         {"-names", "whole", "-format", "pairs"},
         ">a x\nACGT\n>b\nACGA\n",
         "a x\tb\t1\n",
         pairs_stages + elapsed,
         0},
        {"names that repeat once cut",
         {"-names", "word"},
         ">s1 first\nACGT\n>s2\nACGA\n>s1 again\nACGG\n>s2 again\nACGC\n",
         "",
         "Reading alignment\n - 4 sequences, length: 4 bp\n"
         "Sequences 1 and 3 are both named \"s1\" by the first word of their headers\n" +
             elapsed,
         1},
        {"a header of blanks has no first word",
         {"-names", "word"},
         ">a\nACGT\n> \t \nACGA\n",
         "",
         "Reading alignment\n - 2 sequences, length: 4 bp\nError: empty sequence name in the alignment\n" +
             elapsed,
         1},
        {"names neither whole nor word",
         {"-names", "first"},
         "",
         "",
         "Can't parse -names option\n  \"first\" is not one of whole, word\n" + elapsed,
         1},
        {"empty -out refused before reading",
         {"-out", ""},
         two_seqs,
         "",
         "Can't create output file \"\": the name is empty\n" + elapsed,
         1},
        {"control bytes of a name escaped",
         {"-in", "a\rb\tc\x01"
                 "d\x7f\ne"},
         "",
         "",
         "Can't open alignment file \"a\\rb\\tc\\x01d\\x7f\\ne\"\n  No such file or directory\n" + elapsed,
         1},
        {"other bytes of a name kept",
         {"-in", "caf\xc3\xa9 \\x01\""},
         "",
         "",
         "Can't open alignment file \"caf\xc3\xa9 \\x01\"\"\n  No such file or directory\n" + elapsed,
         1},
    };
}

// Runs are independent: each row starts a new process. The checks are EXPECT, not ASSERT, so one
// wrong row does not hide the others.
TEST(end_to_end, command_lines)
{
    // The vector returned here lives until the loop ends, because a range-based for keeps its
    // temporary range alive; the reference c is valid throughout the body.
    for (const cli_case &c : cli_cases()) {
        SCOPED_TRACE(c.what);
        run_result r = run_binary(c.args, c.input);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, c.out);
        // The banner is expected in front of every row, even those that fail on their first
        // argument, so it is added here and not in the table.
        EXPECT_EQ(mask_elapsed(r.err), banner + c.err);
    }
}

// A runtime that grants fewer threads than asked is not an error: the run goes on with the smaller
// number, says so in place of the "Using N threads" line, and writes the same matrix.
TEST(end_to_end, runtime_granting_fewer_threads_lowers_the_count)
{
    run_request request;
    request.args = {"-n-threads", "64"};
    request.input = two_seqs;
    // OMP_THREAD_LIMIT is the standard OpenMP cap on the threads of a program. It is set for the
    // child through the request, so 64 requested threads come down to 8 whatever the machine has.
    request.env = {"OMP_THREAD_LIMIT=8"};
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, two_matrix);
    EXPECT_EQ(mask_elapsed(r.err),
              banner + "Requested to use 64 threads, but can use only 8\n" + stdin_stages + elapsed);
}

// The working directory is looked up before anything else, so even -help fails when it is gone.
TEST(end_to_end, unreadable_working_directory)
{
    run_request request;
    request.args = {"-help"};
    request.cwd_removed = true;
    run_result r = run_binary(request);
    // Code 3 is set apart from the 1 that other failures in these tests return.
    EXPECT_EQ(r.exit_code, 3);
    // No banner is expected here: the run ends before it is printed. The elapsed line still comes.
    EXPECT_EQ(mask_elapsed(r.err), "Can't get current directory\n" + elapsed);
}

// Output is often buffered, so a write error may show up only when the data is flushed at the end.
// The run must notice it then and not report success for a lost matrix.
TEST(end_to_end, full_standard_output_is_an_error)
{
    run_request request;
    request.input = two_seqs;
    // On Linux each write to /dev/full fails with "No space left on device", which gives a full
    // disk without filling one.
    request.stdout_path = "/dev/full";
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    // All stage lines are present, as the failure comes only once the matrix is written out. The
    // message names standard output, where the same failure with -out names the file.
    EXPECT_EQ(mask_elapsed(r.err), banner + stdin_stages +
                                       "Can't write to standard output\n  No space left on device\n" +
                                       elapsed);
}

// A folder that takes no new files, for a user who may not write there.
TEST(end_to_end, an_unwritable_output_folder_is_told_as_the_system_tells_it)
{
    std::string dir = temp_path("closed_folder");
    mkdir(dir.c_str(), 0755);
    // The mode given to mkdir is reduced by the umask, so chmod sets it exactly: 0555 allows
    // listing and entering the folder but not creating a file in it.
    chmod(dir.c_str(), 0555);
    std::string out = dir + "/m.phylip";
    run_request request;
    request.args = {"-out", out};
    request.input = two_seqs;
    // Permission bits do not hold back root, so when the tests run as root the program would
    // create the file after all. The request asks for a run without those rights.
    request.unprivileged = true;
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    // No stage line stands before the error: the output file is tried before the alignment is
    // read, so a long run can't fail at its very end for this reason.
    EXPECT_EQ(mask_elapsed(r.err),
              banner + "Can't create output file \"" + out + "\"\n  Permission denied\n" + elapsed);
    // rmdir removes only an empty folder. That holds here because the run must not have created
    // the output file.
    rmdir(dir.c_str());
}

// Opening the output for writing would empty the input before it is read. The two are therefore
// compared as files and not as path texts, and the run stops before any reading.
TEST(end_to_end, output_over_the_input_is_refused_and_the_input_kept)
{
    std::string in = temp_path("same.fasta"), link = temp_path("same_link.fasta");
    write_file(in, two_seqs);
    // The second name must exist for its round to mean anything, so a failure to make it ends the
    // test at once.
    ASSERT_EQ(link_file(in, link), 0);
    // Three spellings of one file: the same path, another name for it, and a detour through
    // /tmp/.. back to the root. The last needs an absolute path: substr(1) drops the leading
    // slash, so /d/f becomes /tmp/../d/f.
    for (const std::string &out : {in, link, std::string("/tmp/../") + in.substr(1)}) {
        SCOPED_TRACE(out);
        run_result r = run_binary({"-in", in, "-out", out}, "");
        EXPECT_EQ(r.exit_code, 1);
        // The message quotes the output as it was typed, so the expected text changes with each
        // spelling.
        EXPECT_EQ(mask_elapsed(r.err),
                  banner + "Input and output are the same file \"" + out + "\"\n" + elapsed);
        // Checked after each spelling, since a refusal that came after the file was truncated
        // would still print the right message.
        EXPECT_EQ(read_file(in), two_seqs);
    }
    // The same file is a valid output once the input comes from standard input: only a clash with
    // the input is refused, not an existing file. This must come after the loop, as it replaces
    // the alignment with the matrix.
    run_result r = run_binary({"-out", in}, two_seqs);
    EXPECT_EQ(r.exit_code, 0) << "a different input may overwrite an existing file";
    EXPECT_EQ(read_file(in), two_matrix);
    unlink(in.c_str());
    unlink(link.c_str());
}

// The stage lines of a successful run on the stored typical alignment. source is everything
// printed before the sequence count, with its line end: the loading or reading line, and a warning
// after it if one is due.
static std::string typical_stages(const std::string &source)
{
    return source + " - 5 sequences, length: 120 bp\nConverting alignment to columns\n"
                    "Computing distances\nSaving distances in PHYLIP format\n";
}

// With -out the matrix goes to the file and standard output must stay empty, while the stage lines
// still go to standard error.
TEST(end_to_end, typical_run_to_a_file_with_four_threads)
{
    std::string in = TEST_DATA_DIR "/typical.fasta", out = temp_path("typical.phylip");
    run_result r = run_binary({"-in", in, "-out", out, "-n-threads", "4"}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // The thread line comes before the loading line, because the option is handled while the
    // arguments are read.
    EXPECT_EQ(mask_elapsed(r.err), banner + "Using 4 threads\n" +
                                       typical_stages("Loading alignment from \"" + in + "\"\n") + elapsed);
    // A byte-for-byte comparison with the stored matrix, which the stream and gzip tests use as
    // well. All of these routes must give one result.
    EXPECT_EQ(read_file(out), read_file(TEST_DATA_DIR "/typical.phylip"));
    unlink(out.c_str());
}

// Splitting the work over threads must not change or reorder the result, so one stored matrix is
// the answer for 1, 2 and 4 threads.
TEST(end_to_end, same_result_through_standard_streams_for_any_thread_count)
{
    std::string input = read_file(TEST_DATA_DIR "/typical.fasta");
    std::string expected = read_file(TEST_DATA_DIR "/typical.phylip");
    for (const char *threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        run_result r = run_binary({"-n-threads", threads}, input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, expected);
        // The program writes "1 thread" in the singular, so the expected line is chosen by the
        // count.
        EXPECT_EQ(mask_elapsed(r.err),
                  banner +
                      (std::string(threads) == "1" ? "Using 1 thread\n"
                                                   : "Using " + std::string(threads) + " threads\n") +
                      typical_stages("Reading alignment\n") + elapsed);
    }
}

// Compresses a file with the system's gzip, so the program is tested against data made by another
// tool. The result is written beside the source, which is why callers pass a copy in the temporary
// folder and remove both files afterwards.
static std::string gzip_of(const std::string &path)
{
    std::string gz = path + ".gz";
    // -c sends the result to standard output and keeps the source file. The redirection replaces
    // an earlier .gz without asking, so the function can be called again for the same path. The
    // single quotes cover spaces, but a path that itself holds a single quote would break the
    // command.
    std::string command = "gzip -c '" + path + "' > '" + gz + "'";
    // ASSERT returns without a value and so can't be used in a function that returns a string. A
    // failed gzip is recorded here and the caller goes on.
    EXPECT_EQ(system(command.c_str()), 0);
    return gz;
}

// Compression must leave no trace beyond the file name: the matrix and the stage lines are those
// of the plain text.
TEST(end_to_end, gzip_input_reads_as_the_plain_text)
{
    std::string plain = temp_path("typical.fasta");
    write_file(plain, read_file(TEST_DATA_DIR "/typical.fasta"));
    std::string gz = gzip_of(plain);
    std::string expected = read_file(TEST_DATA_DIR "/typical.phylip");
    run_result from_file = run_binary({"-in", gz}, "");
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_EQ(from_file.out, expected);
    EXPECT_EQ(mask_elapsed(from_file.err),
              banner + typical_stages("Loading alignment from \"" + gz + "\"\n") + elapsed);
    // Standard input has no name ending in .gz, so the data itself has to show that it is
    // compressed.
    run_result from_stdin = run_binary({}, read_file(gz));
    EXPECT_EQ(from_stdin.out, expected);
    EXPECT_EQ(mask_elapsed(from_stdin.err), banner + typical_stages("Reading alignment\n") + elapsed);
    // Two short sequences that differ in one base, AC and AG, so the expected matrix is easy to
    // work out by hand.
    write_file(plain, ">x\nAC\n>y\nAG\n");
    // A gzip stream may hold several members one after another, and they unpack to the joined
    // text. Both calls compress the same content to the same path, so it does not matter which is
    // evaluated first.
    std::string multi = read_file(gzip_of(plain)) + read_file(gzip_of(plain));
    run_result two_members = run_binary({}, multi);
    EXPECT_EQ(two_members.exit_code, 0);
    // Four sequences, x y x y, show that reading went on past the first member. Equal names are at
    // distance 0 and the others at 1. The repeated names are accepted here, unlike repeats that
    // arise from -names word.
    EXPECT_EQ(
        two_members.out,
        "    4\nx                0       1       0       1\ny                1       0       1       0\n"
        "x                0       1       0       1\ny                1       0       1       0\n");
    unlink(plain.c_str());
    unlink(gz.c_str());
}

// Two kinds of damage, each through one route: a cut file given by name and a changed byte on
// standard input.
TEST(end_to_end, damaged_gzip_input_fails_and_names_the_input)
{
    std::string plain = temp_path("damaged.fasta");
    write_file(plain, read_file(TEST_DATA_DIR "/typical.fasta"));
    std::string gz = gzip_of(plain);
    std::string bytes = read_file(gz);
    // A gzip member ends in an 8-byte trailer with a checksum and a length. Dropping 9 bytes
    // removes the trailer and the last byte of compressed data. bytes itself stays whole, as the
    // file gets a shortened copy.
    write_file(gz, bytes.substr(0, bytes.size() - 9));
    run_result truncated = run_binary({"-in", gz}, "");
    EXPECT_EQ(truncated.exit_code, 1);
    // Sequences unpacked before the cut must not turn into a partial matrix.
    EXPECT_EQ(truncated.out, "");
    EXPECT_EQ(mask_elapsed(truncated.err), banner + "Loading alignment from \"" + gz + "\"\n" +
                                               "Damaged or truncated gzip data in alignment file \"" + gz +
                                               "\"\n" + elapsed);
    // XOR with 0x55 always changes the byte, since it flips four of its bits, whatever value it
    // had. The change is made to the full data, so the length is right and only the content is
    // wrong.
    bytes[bytes.size() / 2] ^= 0x55;
    run_result damaged = run_binary({}, bytes);
    EXPECT_EQ(damaged.exit_code, 1);
    // Without a file name to quote, the message says "on standard input" instead.
    EXPECT_EQ(mask_elapsed(damaged.err),
              banner + "Reading alignment\nDamaged or truncated gzip data on standard input\n" + elapsed);
    unlink(plain.c_str());
    unlink(gz.c_str());
}

// Zero bytes after the last member (tape and some transfers pad a file so)
// are let go with a warning, as gzip lets them go; anything after them is
// still damage.
TEST(end_to_end, gzip_input_padded_with_zeros_reads_with_a_warning)
{
    std::string plain = temp_path("padded.fasta");
    write_file(plain, read_file(TEST_DATA_DIR "/typical.fasta"));
    std::string gz = gzip_of(plain);
    // The count is given to the constructor because a string made from a literal would stop at its
    // first zero byte. The padding is far longer than the 8-byte trailer, so it can't pass for
    // part of it.
    std::string padded = read_file(gz) + std::string(10240, '\0');
    write_file(gz, padded);
    std::string expected = read_file(TEST_DATA_DIR "/typical.phylip");
    run_result from_file = run_binary({"-in", gz}, "");
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_EQ(from_file.out, expected);
    // The warning stands between the loading line and the sequence count, since the zeros are met
    // while the input is still being read. It goes in as part of the source text of
    // typical_stages.
    std::string loading = "Loading alignment from \"" + gz +
                          "\"\nWarning: zero bytes after the gzip data in "
                          "alignment file \"" +
                          gz + "\" ignored\n";
    EXPECT_EQ(mask_elapsed(from_file.err), banner + typical_stages(loading) + elapsed);
    run_result from_stdin = run_binary({}, padded);
    EXPECT_EQ(from_stdin.out, expected);
    std::string reading =
        "Reading alignment\nWarning: zero bytes after the gzip data on standard input ignored\n";
    EXPECT_EQ(mask_elapsed(from_stdin.err), banner + typical_stages(reading) + elapsed);
    // One line end after the zeros is enough to turn the warning into an error, so the whole tail
    // has to be examined and not only its start.
    run_result more = run_binary({}, padded + "\n");
    EXPECT_EQ(more.exit_code, 1);
    // The alignment before the padding was complete, yet nothing is written once the tail proves
    // damaged.
    EXPECT_EQ(more.out, "");
    EXPECT_EQ(mask_elapsed(more.err),
              banner + "Reading alignment\nDamaged or truncated gzip data on standard input\n" + elapsed);
    unlink(plain.c_str());
    unlink(gz.c_str());
}

// Requests the runtime cannot start end in a crash or its own fatal error
// unless they are lowered first.
TEST(end_to_end, thread_requests_beyond_what_can_start_are_lowered)
{
    // Both numbers pass the option parser; the second is the largest it accepts. Two sequences are
    // enough, as the thread count is settled before the work begins.
    for (const char *threads : {"100000", "2147483647"}) {
        SCOPED_TRACE(threads);
        run_result r = run_binary({"-n-threads", threads}, two_seqs);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, two_matrix);
        // The same number, 1024, comes out for both requests. It is compared exactly, so this test
        // counts on an environment that lets 1024 threads start.
        EXPECT_EQ(mask_elapsed(r.err), banner + "Requested to use " + threads +
                                           " threads, but can use only 1024\n" + stdin_stages + elapsed);
    }
}

#ifndef __SANITIZE_ADDRESS__
// Left out of builds with AddressSanitizer, which reserves a very large address range for itself
// and could not start under the limit set here.
TEST(end_to_end, threads_lowered_to_what_memory_allows)
{
    run_request request;
    request.args = {"-n-threads", "1000"};
    request.input = two_seqs;
    request.address_space_mb = 1024; // stacks for far fewer than 1000 threads
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, two_matrix);
    // How many threads fit depends on the stack size and on what else is mapped, so any number is
    // accepted. The whole text has to match, and the banner and stage lines are read as part of
    // the pattern: a parenthesis or plus sign added to one of them would need escaping here.
    EXPECT_THAT(mask_elapsed(r.err), testing::MatchesRegex(banner +
                                                           "Requested to use 1000 threads, but can use only "
                                                           "[0-9]+\n" +
                                                           stdin_stages + elapsed));
}
#endif

// A newly opened file takes the lowest free descriptor. If 2 is closed when the program starts,
// the output file could become descriptor 2 and receive the stage lines along with the matrix. The
// test closes 2, then 1, then 0, each alone.
TEST(end_to_end, closed_standard_descriptors_take_no_file)
{
    std::string out = temp_path("closed_err.phylip");
    run_request request;
    request.args = {"-out", out};
    request.input = two_seqs;
    // With standard error closed there are no messages to compare, so this part looks at the exit
    // code and the output file only.
    request.closed_fds = {2};
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(out), two_matrix) << "stage lines must not land in the matrix";
    unlink(out.c_str());

    // The same request is used again: the input stays, -out is dropped so that the matrix goes to
    // standard output, and the list of closed descriptors is replaced, not extended.
    request.args = {};
    request.closed_fds = {1};
    r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    // The closed descriptor is reported when the matrix is written, after all the stages. It must
    // be an error, or the result would be lost without a word.
    EXPECT_EQ(mask_elapsed(r.err),
              banner + stdin_stages + "Can't write to standard output\n  Bad file descriptor\n" + elapsed);

    // Standard output is open again here; only the input is missing. The run stops at the reading
    // stage.
    request.closed_fds = {0};
    r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mask_elapsed(r.err),
              banner + "Reading alignment\nCan't read standard input\n  Bad file descriptor\n" + elapsed);
}

// The clash of input and output can also come from a shell redirection, where the program gets no
// -out path and has to compare the open descriptor with the input file.
TEST(end_to_end, standard_output_over_the_input_is_refused)
{
    std::string in = temp_path("stdout_same.fasta");
    write_file(in, two_seqs);
    run_request request;
    request.args = {"-in", in};
    request.stdout_path = in;
    // If opening the file for standard output emptied it, the alignment would be gone before the
    // program starts and the last check would fail. The file has to be opened with its content
    // kept.
    request.stdout_in_place = true;
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    // Standard output has no path to quote, so the message names the file by its -in path.
    EXPECT_EQ(mask_elapsed(r.err), banner + "Input and output are the same file \"" + in + "\"\n" + elapsed);
    EXPECT_EQ(read_file(in), two_seqs);
    unlink(in.c_str());
}

// Threads that spin between parallel stages burn several times the CPU of
// the work; the runtime shows how long its threads spin when asked to.
// A shared runtime reads its settings before the program can choose them:
// there, only what the user sets is kept.
TEST(end_to_end, idle_threads_wait_asleep_unless_the_user_says_otherwise)
{
    const struct {
        // Variables for the child process. OMP_DISPLAY_ENV=verbose makes the runtime list its
        // settings, its own GOMP_ ones included, on standard error.
        std::vector<std::string> env;
        // The line that must appear in that list. A spin count of 0 means that waiting threads go
        // to sleep at once.
        std::string shown;
        // True only where the user names no policy, so that the 0 can come from nowhere but the
        // program. The other rows show that a policy set by the user, active or passive, is kept.
        bool chosen_by_the_program;
    } cases[] = {
        {{"OMP_DISPLAY_ENV=verbose"}, "GOMP_SPINCOUNT = '0'\n", true},
        {{"OMP_DISPLAY_ENV=verbose", "OMP_WAIT_POLICY=active"}, "GOMP_SPINCOUNT = '30000000000'\n", false},
        {{"OMP_DISPLAY_ENV=verbose", "OMP_WAIT_POLICY=passive"}, "GOMP_SPINCOUNT = '0'\n", false},
    };
#ifdef QUILLMERE_SHARED_OPENMP
    // A shared OpenMP runtime has read its environment by the time the program's own code runs, so
    // the first row can't hold in such a build and is skipped.
    const bool program_chooses = false;
#else
    const bool program_chooses = true;
#endif
    for (const auto &c : cases) {
        // The rows with a policy set by the user run in both kinds of build.
        if (c.chosen_by_the_program && !program_chooses)
            continue;
        SCOPED_TRACE(c.shown);
        run_request request;
        request.args = {"-n-threads", "2"};
        request.input = two_seqs;
        request.env = c.env;
        run_result r = run_binary(request);
        EXPECT_EQ(r.exit_code, 0);
        // The list is searched for one line instead of being compared whole, because the rest of
        // it depends on the runtime and the machine. On failure the full text is printed.
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
}

// Standard input on a terminal: a line says where the alignment is read
// from before the program waits for it, and the alignment typed is read.
TEST(end_to_end, a_terminal_as_input_is_announced)
{
    // Opens a pseudo-terminal: what is written to the master side reaches the program as if typed.
    // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The other side can't be opened until access is granted and the lock is released, so both
    // calls have to come before the child opens it.
    ASSERT_EQ(unlockpt(master), 0);
    std::string err_path = temp_path("terminal_err"), out_path = temp_path("terminal_out");
    // Started by hand and not through run_binary, since the child needs a terminal as its standard
    // input.
    pid_t pid = fork();
    if (pid == 0) {
        int slave = open(ptsname(master), O_RDWR);
        // Output and errors go to files and not to the terminal, so the terminal's echo of the
        // typed text does not mix with them and the two can be checked apart.
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(slave, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The list of arguments ends with a null pointer. The cast is there because an argument of
        // a variadic function is not converted to the type the callee reads.
        execl(QUILLMERE_BINARY, QUILLMERE_BINARY, "-format", "pairs", (char *)nullptr);
        // Reached only if the program could not be started. _exit leaves without the cleanup of
        // the copied test process, and 127 makes the parent's check of the exit status fail.
        _exit(127);
    }
    // Typed line by line, then the end of input.
    const char typed[] = ">a\nACGT\n>b\nACGA\n\x04";
    // Minus 1 leaves out the string's closing zero byte. The last byte, 0x04, is Ctrl-D; it
    // signals the end of input only at the start of a line, so the line end before it is needed.
    ASSERT_EQ(write(master, typed, sizeof typed - 1), (ssize_t)(sizeof typed - 1));
    int status = 0;
    // The files are read only after the child has ended, when all of its output is in them.
    waitpid(pid, &status, 0);
    // Closed after the child has ended: closing the master earlier would hang up the terminal
    // while the program may still be reading from it.
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string err = read_file(err_path);
    // The announcement has to stand between the reading line and the sequence count, that is,
    // before the input is read through. Searching for the three lines as one block checks this
    // order.
    EXPECT_NE(
        err.find("Reading alignment\nReading the alignment from the terminal: end it with Ctrl-D, or see "
                 "quillmere -help\n - 2 sequences, length: 4 bp\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(read_file(out_path), "a\tb\t1\n");
    unlink(err_path.c_str());
    unlink(out_path.c_str());
}

// The input (standard input) counted against a reference alignment in a
// file. In the arguments and standard error REF stands for its path, OUT
// for an output file: written whole by a run that ends well, and not left
// behind by one that fails.
struct reference_case {
    // Names the row in the trace when a check fails.
    const char *what;
    // REF and OUT are replaced only where they are a whole argument. A row may give REF to -out as
    // well, and the two then are one file.
    std::vector<std::string> args;
    std::string input;
    std::string reference; // the file's bytes
    // Looked for in the output file when the row uses OUT and succeeds, and on standard output
    // otherwise.
    std::string out;
    std::string err; // after the banner, elapsed value masked
    int code;
};

// Works on its own copy of text, so the table row keeps its placeholders.
static std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a path that itself contains REF is not
    // replaced again. With /t/REF put in at position 1, the next search starts at 1 + 6 = 7. from
    // must not be empty: an empty text is found at every position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The phylip layouts write one set of names against itself, which queries against references do
// not form. The default layout is one of them, so -ref without -format is refused too, before the
// input is opened.
static const std::string square_refused =
    "-ref works only with -format tsv, csv or pairs: phylip and phylip-lower are square\n";
// stdin_read cut before "Converting", followed by the loading line of the reference: both
// alignments are read before either is converted. It ends where an error in the reference would be
// printed.
static const std::string two_and_reference =
    stdin_read.substr(0, stdin_read.find("Converting")) + "Loading alignment from \"REF\"\n";
// n and len describe the reference; the queries are fixed at two sequences of 4 bp. The program
// writes "1 sequences" without a singular, so the number is simply put in.
static std::string reference_read(int32_t n, int32_t len)
{
    return two_and_reference + " - " + std::to_string(n) + " sequences, length: " + std::to_string(len) +
           " bp\nConverting alignment to columns\nComputing distances\n";
}
// Queries a and bb; references r1 and a (a name in both sets is fine).
static const std::string references = ">r1\nACGT\n>a\nTCGA\n";

// Distances from the queries to the references r1 and a are 0 and 2 for a, and 1 and 1 for bb.
// With -nearest 1 the query bb therefore keeps both references as a tie, and with -max-dist 0 it
// has no row at all. Sequences within one set are not compared with each other, and a query and a
// reference that share a name stay separate.
static std::vector<reference_case> reference_cases()
{
    // Compressed in memory, then cut by 9 bytes: the 8-byte gzip trailer and one byte of data
    // before it. The file opens normally and fails only while it is read.
    std::string cut = gzip_text(references);
    cut.resize(cut.size() - 9);
    return {
        {"tsv",
         {"-ref", "REF", "-format", "tsv"},
         two_seqs,
         references,
         "\tr1\ta\na\t0\t2\nbb\t1\t1\n",
         reference_read(2, 4) + "Saving distances as a tab-separated table\n" + elapsed,
         0},
        {"csv to a file",
         {"-format", "csv", "-ref", "REF", "-out", "OUT", "-n-threads", "2"},
         two_seqs,
         ">r,1\nACGT\n>a\nTCGA\n",
         ",\"r,1\",a\na,0,2\nbb,1,1\n",
         "Using 2 threads\n" + reference_read(2, 4) + "Saving distances as a comma-separated table\n" +
             elapsed,
         0},
        {"pairs",
         {"-ref", "REF", "-format", "pairs"},
         two_seqs,
         references,
         "a\tr1\t0\na\ta\t2\nbb\tr1\t1\nbb\ta\t1\n",
         reference_read(2, 4) + "Saving distances as a list of pairs\n" + elapsed,
         0},
        {"pairs within a distance",
         {"-format", "pairs", "-max-dist", "1", "-ref", "REF"},
         two_seqs,
         references,
         "a\tr1\t0\nbb\tr1\t1\nbb\ta\t1\n",
         reference_read(2, 4) + "Saving distances as a list of pairs\n" + elapsed,
         0},
        {"nearest references",
         {"-ref", "REF", "-nearest", "1"},
         two_seqs,
         references,
         "a\tr1\t0\nbb\tr1\t1\nbb\ta\t1\n",
         reference_read(2, 4) + "Saving the nearest sequences as a list of pairs\n" + elapsed,
         0},
        {"nearest references within a distance, with the positions compared",
         {"-ref", "REF", "-nearest", "1", "-sites", "yes", "-count", "acgt", "-max-dist", "0"},
         two_seqs,
         references,
         "a\tr1\t0\t4\n",
         reference_read(2, 4) + "Saving the nearest sequences as a list of pairs\n" + elapsed,
         0},
        {"clusters against a reference",
         {"-ref", "REF", "-format", "clusters", "-max-dist", "1"},
         two_seqs,
         references,
         "",
         "-format clusters does not take -ref: give the new and the old samples as one alignment\n" + elapsed,
         1},
        {"pairs under the acgt rule from a gzip reference",
         {"-ref", "REF", "-format", "pairs", "-count", "acgt"},
         rule_seqs,
         gzip_text(">r\nACGTAAA\n"),
         "a\tr\t0\nb\tr\t0\nc\tr\t1\n",
         "Reading alignment\n - 3 sequences, length: 7 bp\nLoading alignment from \"REF\"\n - 1 sequences, "
         "length: 7 bp\nConverting alignment to columns\nComputing distances\nSaving distances as a list of "
         "pairs\n" +
             elapsed,
         0},
        {"names by their first word in both",
         {"-names", "word", "-ref", "REF", "-format", "pairs"},
         ">q1 x\nACGT\n>q2 y\nACGA\n",
         ">r1 first\nACGT\n",
         "q1\tr1\t0\nq2\tr1\t1\n",
         reference_read(1, 4) + "Saving distances as a list of pairs\n" + elapsed,
         0},
        {"the square refused",
         {"-ref", "REF", "-out", "OUT"},
         two_seqs,
         references,
         "",
         square_refused + elapsed,
         1},
        {"the lower triangle refused",
         {"-format", "phylip-lower", "-ref", "REF"},
         two_seqs,
         references,
         "",
         square_refused + elapsed,
         1},
        {"the square by name refused, before the input",
         {"-in", "/nonexistent", "-ref", "REF", "-format", "phylip"},
         "",
         references,
         "",
         square_refused + elapsed,
         1},
        {"-max-dist told first",
         {"-format", "tsv", "-max-dist", "2", "-ref", "REF"},
         two_seqs,
         references,
         "",
         max_dist_alone + elapsed,
         1},
        {"one standard input for both",
         {"-ref", "-", "-format", "tsv", "-out", "OUT"},
         two_seqs,
         references,
         "",
         "-ref and the input can't both be standard input\n" + elapsed,
         1},
        {"lone -ref",
         {"-format", "tsv", "-ref"},
         two_seqs,
         references,
         "",
         "Unrecognized option: \"-ref\" - Use \"-help\" for help" + elapsed,
         1},
        {"lengths differ",
         {"-ref", "REF", "-format", "tsv", "-out", "OUT"},
         two_seqs,
         ">r\nACG\n",
         "",
         two_and_reference +
             " - 1 sequences, length: 3 bp\n"
             "Error: the reference's sequences have length 3, the alignment's 4\n" +
             elapsed,
         1},
        {"reference missing",
         {"-ref", "/nonexistent/r.fa", "-format", "pairs", "-out", "OUT"},
         two_seqs,
         references,
         "",
         stdin_read.substr(0, stdin_read.find("Converting")) +
             "Can't open alignment file \"/nonexistent/r.fa\"\n  No such file or directory\n" + elapsed,
         1},
        {"reference a cut gzip",
         {"-ref", "REF", "-format", "pairs", "-out", "OUT"},
         two_seqs,
         cut,
         "",
         two_and_reference + "Damaged or truncated gzip data in alignment file \"REF\"\n" + elapsed,
         1},
        {"reference of unequal lengths",
         {"-ref", "REF", "-format", "csv", "-out", "OUT"},
         two_seqs,
         ">r\nACGT\n>s\nAC\n",
         "",
         two_and_reference +
             "Error: Sequences don't have same lengths\n  sequence 2 \"s\" has 2 bp, the first has 4 bp\n" +
             elapsed,
         1},
        {"a reference name the layout can't hold",
         {"-ref", "REF", "-format", "tsv", "-out", "OUT"},
         two_seqs,
         ">r\tx\nACGT\n",
         "",
         reference_read(1, 4) +
             "Reference sequence 1 \"r\\tx\" has a tab or a line end in its name, which -format tsv can't "
             "hold\n" +
             elapsed,
         1},
        {"the reference as the output",
         {"-ref", "REF", "-format", "tsv", "-out", "REF"},
         two_seqs,
         references,
         "",
         "Reference and output are the same file \"REF\"\n" + elapsed,
         1},
    };
}

// Each row is checked for its messages, its result and the state of both files afterwards. The
// same two paths serve all rows, so they are set up again at the start of each round.
TEST(end_to_end, queries_against_a_reference)
{
    std::string ref = temp_path("reference.fa"), out = temp_path("reference.out");
    for (const reference_case &c : reference_cases()) {
        SCOPED_TRACE(c.what);
        // Written even for rows that don't name REF, so the check at the end of the round holds
        // for every row.
        write_file(ref, c.reference);
        // Removes what an earlier row left. Without it, a failing row could seem to have created
        // an output file.
        unlink(out.c_str());
        std::vector<std::string> args;
        bool to_file = false;
        for (const std::string &a : c.args) {
            // Remembers that the row named an output file, which decides where the result is
            // looked for.
            to_file = to_file || a == "OUT";
            args.push_back(a == "REF" ? ref : a == "OUT" ? out : a);
        }
        run_result r = run_binary(args, c.input);
        EXPECT_EQ(r.exit_code, c.code);
        // Only REF is filled in, as no expected message of the table mentions OUT.
        EXPECT_EQ(mask_elapsed(r.err), banner + replaced(c.err, "REF", ref));
        if (to_file && c.code == 0)
            EXPECT_EQ(read_file(out), c.out);
        else
            EXPECT_EQ(r.out, c.out);
        // The file must exist exactly when the row asked for one and succeeded. A failing run may
        // not leave an empty or partial file that a later step could take for a result.
        bool left = access(out.c_str(), F_OK) == 0;
        EXPECT_EQ(left, to_file && c.code == 0) << "an output file only from a run that ends well";
        // The reference is only read. This matters most in the row that names it as the output,
        // where it must survive the refusal.
        EXPECT_EQ(read_file(ref), c.reference);
    }
    unlink(ref.c_str());
    unlink(out.c_str());
}
