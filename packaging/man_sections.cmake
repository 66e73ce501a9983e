# Turns the headings of drevik's help text into manual sections. help2man only knows "Word:" headings;
# drevik's footer uses capitalised lines (TRANSPORTS, EXIT STATUS, ...), which it would leave as body
# text, and it would fill the example commands into one paragraph.
# Usage: cmake -DPAGE=drevik.1 -P man_sections.cmake
file(READ ${PAGE} text)
# A capitalised line that opens a paragraph is a section of its own.
string(REGEX REPLACE "\n\\.PP\n([A-Z][A-Z ]*[A-Z])\n\\.IP\n" "\n.SH \\1\n.PP\n" text "${text}")
string(REGEX REPLACE "\n\\.PP\n([A-Z][A-Z ]*[A-Z])\n" "\n.SH \\1\n" text "${text}")
# The verbs, each with its description.
string(REPLACE "\n.PP\nSubcommands:\n" "\n.SH COMMANDS\n" text "${text}")
string(REGEX REPLACE "\n(\\.PP\n)?([a-z]+)\n\\.IP\n" "\n.SS \\2\n.PP\n" text "${text}")
# Examples are commands: one a line, as written.
string(REGEX REPLACE "\n\\.SH EXAMPLES\n\\.PP\n([^.][^\n]*(\n[^.][^\n]*)*)" "\n.SH EXAMPLES\n.nf\n\\1\n.fi"
       text "${text}")
file(WRITE ${PAGE} "${text}")
