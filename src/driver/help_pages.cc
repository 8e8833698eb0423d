/*
 * Holds the help text as constant strings and hands it out in two ways: one page at a time by
 * number, or the whole manual joined into a single string. Both ways go through the same table and
 * the same range check, so a page edited here changes in both outputs. The menu is a separate
 * string that the joined form leaves out, since it asks for a key press. Nothing here changes
 * after start-up, so the functions can be called in any order and as often as needed. Because the
 * pages are C++ literals, a backslash or double quote meant for the reader has to be escaped: \\n
 * in the source shows as \n on the screen.
 */
#include "driver/help_pages.h"

namespace kv {

namespace {

// Every page begins with its own line breaks and has none at its end; lines
// keep their trailing spaces. The menu follows every page.

// Page 1: argument syntax.
constexpr char kPage1[] =
    "\n\n"
    "Kalvorin 1.5.1 (8/23/96): a multiple-file text scan/view/replace utility\n"
    "\n"
    "Usage: kv [opts] file1 [file2] ... / find1 [= replace1] [find2 [= replace2]] ..\n"
    "       kv [opts] file [strings]         prog | kv [opts] [strings]\n"
    "\n"
    "1. When Kalvorin locates a string followed by a =, it will prompt to see\n"
    "   if it should be replaced with the string after the = . For strings lacking\n"
    "   replacements, Kalvorin will prompt to move to the next matching string.\n"
    "      kv /qr *.txt *.doc *.bat / \"replace this\" = withthis \"just find this\"\n"
    "\n"
    "2. A slash seperates the filenames from the search/replacement strings.\n"
    "   If no slash is present, the first argument after the options is treated\n"
    "   as a filename and the remaining arguments are treated as strings:\n"
    "      kv /r \\*.* Brenholt = Vantuel     kv UNIXFILE.TXT \\n = \\r\\n\n"
    "\n"
    "   If the output of another program is piped into Kalvorin and no slash is\n"
    "   present, all the arguments after the options are considered strings:\n"
    "      DIR | kv /o \"-94\" > 94files.lst\n"
    "\n"
    "3. If no strings are present, then Kalvorin will function as a textviewer:\n"
    "      kv kalvorin.doc    kv iliad.txt odyssey.txt /      DIR | kv";

// Page 2: basic options (the saved default options follow it).
constexpr char kPage2[] =
    "\n\n\n"
    "/@(file) search filenames in file     /a search All files (hidden, system)\n"
    "/b save orig. files w/extension .BAK  /b(.EXT) save orig. files w/ext. .EXT\n"
    "/b+save changed files w/ext. .NEW     /b+(.EXT) save changed files w/ext .EXT\n"
    "/c Case sensitive searching           /d save settings as Default\n"
    "/f Fold lines only at word breaks     /f+ do not Fold lines at all\n"
    "/g Generate batch file automatically  /h Hexadecimal screen\n"
    "/i(file) Input file for strings       /k Keep and report statistics\n"
    "/l write Log to KALVORIN.LOG          /l(file) write Log to file\n"
    "/mnum set top Margin for found string /n No prompting - replace all\n"
    "/n+ skip \"Make replacements?\" prompt  /o write to std Output (grep mode)*\n"
    "/p[set] change set of Printed chars   /q Quick start - skip opening screen\n"
    "/r Recurse through subdirectories     /s turn off acclerated Scrolling*\n"
    "/tnum change Tab size from 8 to num   /u vary region for Unions *\n"
    "/v use 43/50 rows Video mode          /vhexnum use Video mode hexnum\n"
    "/w Whole words only                   /w[set] change word set from [A-Za-z0-9_]\n"
    "/x regular eXpressions                /x+ maximal match in reg. expressions\n"
    "/z expand Zip files before scanning*    (* See Adv. options for more info)";

// Page 3: advanced options.
constexpr char kPage3[] =
    "\n\n"
    "/o[~][&][%][#][$][!][^] Alters what is written to stdout\n"
    "    ~ - write only nonmatches     & - write both matches and nonmatches\n"
    "    % - write filenames at start  # - number lines\n"
    "    ^ - write only filenames      $ - only write string instead of whole line\n"
    "    ! - write nonmatching lines only if match found\n"
    "\n"
    "/s[maxrows][:conseckeys] - /s:8 means that it will take 8 consecutive up/down\n"
    "    arrows to increment the # of rows moved with an arrow key. /s20 sets the\n"
    "    maximum # of rows moved at 20. The default is /s6:10.\n"
    "\n"
    "/u[lines][:bytes][:minstrings] -  lines and bytes determines the region that\n"
    "    strings in a union must appear. /u3 defines the region to be 3 lines,\n"
    "    /u:100 defines the region to be 100 bytes. If both bytes & lines are\n"
    "    present the smaller region will be used. minstrings is the minimum #\n"
    "    of strings in the union which must appear. The default is /u1 (one line).\n"
    "\n"
    "/z(.EXT dearcname option) - This lets a dearchiver other than PKUNZIP be used.\n"
    "    .EXT refers to the extension of compressed files, dearcname is the path and\n"
    "    name of the dearchiver program, options are the flags needed for the\n"
    "    dearchiver to uncompress the file to standard output. Examples:\n"
    "    /z(.zip unzip -p)  /z(.lha lha p)  /z(.arj arj p)  /z(.gz gunzip -c)";

// Page 4: string information.
constexpr char kPage4[] =
    "\n\n"
    "Strings must be enclosed by \" if they contain spaces, <, >, or |.\n"
    "\n"
    "All files are read in binary mode; no automatic CR/LF conversions occur\n"
    "\n"
    "Escape sequences:\n"
    "    \\t - tab    \\n - new line   \\\\, \\B - backslash  \\r - carriage return\n"
    "    \\a - bell   \\b - backspace  \\f - formfeed       \\v - vertical tab\n"
    "    \\/, \\\", \\', \\=, \\& - literal value of symbol\n"
    "    \\xff, \\x7c         - hexadecimal number (must have 2 digits)\n"
    "    \\z                 - NULL string, replacing a string with \\z deletes it\n"
    "\n"
    "A string followed by a = with nothing after it will be deleted\n"
    "\n"
    "If a & appears between two or more strings, such as abc & def & tuv & xyz,\n"
    "    the strings are said to be in a union and all the strings must appear\n"
    "    in a specific region for a match to be registered. Using /u alters the\n"
    "    size of this region. The default region is one line.\n"
    "    No replacements can be made to strings in a union.\n"
    "\n"
    "* with no extension is expanded to *.*  Use *. to match blank extensions\n"
    "A \\ ending a filename is expanded to \\*.*";

// Page 5: standard regular expressions.
constexpr char kPage5[] =
    "\n\n"
    "Character sets:     \n"
    "     .        - matches any character\n"
    "     [abc]    - matches all characters included in brackets \n"
    "     [a-z]    - a range of characters can be specified with a dash\n"
    "     [^yz]    - all characters not in brackets will be matched if ^ is first\n"
    "     \n"
    "Occurence operators:\n"
    "     {num}    - the previous item must appear num times \n"
    "     {min,}   - the previous item must occur at least min times\n"
    "     {,max}   - the previous item can occur no more than max times\n"
    "     {min,max}- the previous item must appear between min and max times\n"
    "     *        - equivalent to {0,}  - item can occur any number of times \n"
    "     +        - equivalent to {1,}  - item must appear once can occur more\n"
    "     ?        - equivalent to {0,1} - item can occur or not \n"
    "\n"
    "PERL-style character sets can appear in [] or out:\n"
    "    \\s - spaces     \\S - nonspaces      \\d - digits     \\D - nondigits\n"
    "    \\l - lower case \\L - non-lower case \\u - upper case \\U - non-upper case\n"
    "    \\w - word chars \\W - non-word chars \n"
    "\n"
    "^ - start of line  $ - end of line  \\ - treat following character as normal";

// Page 6: nonstandard regular expressions.
constexpr char kPage6[] =
    "\n\n"
    "'substring'+ will match substring, substringsubstring, ...  \n"
    "     no regular expression characters will have any effect in substring   \n"
    "\n"
    "If ^ does not occur at start of set, all following chars will be removed:\n"
    "     [\\l^aeiou] - matches all lower case consonants \n"
    "\n"
    "~ used inside { } for # of occurences affects context sensitivity: \n"
    "     {~ means the leading context must be different from the item \n"
    "     ~} means the trailing contxt must be different from the item \n"
    "\n"
    "a1234z is the string used for the following examples showing how the ~\n"
    "     affects context sensitivity (Assume x+ for maximal match is not set):  \n"
    "     [0-9]{2,4}  matches 12, 123, 1234, 23, 234, and 34\n"
    "     [0-9]{~2,4} matches 12, 123 and 1234 \n"
    "     [0-9]{2,4~} matches 1234, 234, and 34  [0-9]{~2,4~} matches only 1234\n"
    "\n"
    "~ outside brackets is equivalent to {~0~}   \\r~\\n matches LF not preceded by CR\n"
    "\n"
    "\\i - includes entire found string in replacement string\n"
    "\\n - (n is number between 1 and 9) represents nth part of found string in \n"
    "     replacement string: in [A-Z]+abcd[0-9]{2} = \\3 will replace with numbers";

// Page 7: examples.
constexpr char kPage7[] =
    "\n\n"
    "Example 1: Scanning programs for satanic messages: kv /r \\*.exe satan\n"
    "  Have you ever wondered if your programs are flashing subliminal satanic\n"
    "  messages? This will search all programs for strings having satan in them.\n"
    "\n"
    "Example 2: Converting from UNIX to DOS text files: kv *.txt \\n = \\r\\n \\r = \\z\n"
    "  This converts a single LF (signifying a new line in a UNIX file) into a\n"
    "  CR/LF (indicating a new line in DOS). Stray CRs will be deleted. \n"
    "\n"
    "Example 3: Stripping tags from HTML files: kv /xb+(.TXT) *.htm \"<[^>]*>\" = \\z\n"
    "  This will search for a < indicating the start of an HTML tag, keep going\n"
    "  until it finds the closing > and then delete the entire string. The stripped\n"
    "  files will have the extension .TXT and the originals will be left unchanged.\n"
    "\n"
    "Example 4: Extracting email addresses from a non-ASCII file:\n"
    "  kv /x+o$ addrbook.dat [\\w\\.]{2,}@[\\w\\.]{4,} = \\i\\r\\n\n"
    "  An email address consists of a @ surrounded by alphanumeric characters and\n"
    "  dots. Assume a mininum # of 2 chars to the left of the @ and 4 chars to the\n"
    "  right. The x+ option will match the longest string possible and o$ will\n"
    "  send only the matching string to standard output. \\i represents the\n"
    "  matched string and \\r\\n appends a CR/LF to the output strings.";

// Page 8: program information.
constexpr char kPage8[] =
    "\n\n"
    "Kalvorin version 1.5.1 of 8/23/96\n"
    "\n"
    "Copyright (c) 2026 The kv developers\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n"
    "\n"
    "In a UTF-8 locale the viewer shows text as UTF-8; to see every byte as its\n"
    "code page 437 glyph instead, start kv with KV_CP437=1 (KV_CP437=1 kv file).\n"
    "\n"
    "Please report problems through the project's issue tracker.";

// The position in this table is what gives a page its number: kPage1 sits at index 0 and kPage8 at
// index 7. The bound comes from the header, so a ninth entry without raising kHelpPageCount does
// not compile. The reverse is not caught: raising the count without adding an entry fills the gap
// with a null pointer, which helpPage would return for a number it accepts and allHelpPages would
// then append, with undefined behaviour. Change the count and this list together.
const char* const kPages[kHelpPageCount] = {kPage1, kPage2, kPage3, kPage4,
                                            kPage5, kPage6, kPage7, kPage8};

}  // namespace

// A const at namespace scope would normally be private to its source file; the extern declaration
// in the included header is what makes this one visible to others, so that include must stay. The
// two leading line feeds do separate jobs: the first ends the last line of the page above, which
// has no line break of its own, and the second leaves a blank line. The digits are plain text, not
// built from kHelpPageCount, so adding or reordering pages means editing this string by hand too.
const char kHelpMenu[] =
    "\n\n"
    "Press 1 for argument syntax 2 for basic options      3 for advanced options \n"
    "      4 for string info     5 for standard reg exps  6 for nonstandard reg exps\n"
    "      7 for examples        8 for program info       any other key to exit";

// The returned pointer refers to a constant with static lifetime, so the caller does not free it
// and may keep it as long as the program runs. Page 2 comes back without the saved options; a
// caller that shows it alone has to add kDefaultOptionsLead and the options text itself, as
// allHelpPages does below.
const char* helpPage(int page) {
  // The range is checked before the subtraction below, as page 0 would otherwise read index -1 and
  // page 9 index 8, both outside the table. Numbers 1 and 8 are the first and last that pass;
  // callers must test for nullptr before using the result with any number they have not checked.
  if (page < 1 || page > kHelpPageCount) return nullptr;
  // Page numbers start at 1 and the table at 0, so page 1 reads index 0 and page 8 reads index 7.
  return kPages[page - 1];
}

// Builds a new string on each call, which the caller owns; the page constants are left untouched.
// savedOptions must point to a null-terminated string, because appending a null pointer to a
// std::string is undefined; pass "" when there is no text to show.
std::string allHelpPages(const char* savedOptions) {
  std::string text;
  // The loop counts in page numbers, not table indexes, hence the start at 1 and the inclusive
  // end. It stays inside the range helpPage accepts, which is why the result can be appended
  // without a null test.
  for (int page = 1; page <= kHelpPageCount; ++page) {
    // No separator is added between pages because each one brings its own. Page 2 opens with three
    // line feeds: the first ends the last line of page 1 and the other two show as blank lines. A
    // page that lost its leading breaks would run on from the end of the previous one.
    text += helpPage(page);
    // The 2 is tied to the position of the basic options page in kPages. If the pages are
    // reordered, this number has to move with that page, or the saved options will appear under
    // the wrong text.
    if (page == 2) {
      // The lead begins with two line feeds, so the label stands on its own line after a blank
      // one, and it ends in a space that separates it from the options text.
      text += kDefaultOptionsLead;
      // The text goes in exactly as given, with no line feed after it: the first of page 3's two
      // leading breaks ends this line. With an empty string the label remains with nothing after
      // it.
      text += savedOptions;
    }
  }
  // The last page has no line break at its end and no further page follows to supply one, so this
  // single line feed finishes the output. Without it, whatever is printed next, such as a shell
  // prompt, would start on the last help line.
  text += '\n';
  return text;
}

}  // namespace kv
