/*
  Dropper forms that starter.yar does not see: download cradles run in place, Windows fetchers
  and script hosts spelled in the ways attackers spell them, PowerShell written as UTF-16, in
  base64 or with its words split, and shell, Python and Perl one-liners that run a download.
  These rules only add matches; starter.yar is left as it is.

  Writing rules here. Match where a command is called (an argument, a parenthesis, an address
  follows) rather than on a word alone, so that documentation, keyword tables and the symbol
  tables of programs do not match. Strings that PowerShell may hold are "ascii wide", since
  Windows editors save .ps1 files as UTF-16LE. Every regex carries a literal of four or more
  characters for YARA to search by (a few three-letter command names stand alone as words),
  every repeat is bounded and short, and no repeat holds another: YARA tries a regex at every
  place its literal occurs, so a text that repeats the literal costs the length of the repeat
  at each one, and nested repeats multiply the ways it tries. YARA checks what follows the
  literal first, so a string that asks for something right after it (a switch, an address)
  costs little where the literal repeats alone; a literal common in text (".exe", ".com") is
  put in brackets where a rarer one can lead, and an extension keeps its dot in each
  alternative ("(\.exe|\.scr)"), or YARA searches for "exe" and tries the string at every
  "exec". A string that several rules hold is searched once for each, so each literal is held
  by few strings, and markers that only have to be found are plain strings. The spaces
  PowerShell takes (no-break, the Unicode spaces, a zero-width one) are one byte class, which
  costs no more than [ \t]. `korvanel-bench hostile-text` repeats every string of these files
  and shows what each costs. Two parts of one command line that lie apart are two strings, and
  the condition asks for them within a few hundred bytes of each other, at the first sixteen
  places of each part in turn, which keeps the condition's work to a pass over the matches.
  Lines that hold one part alone (decoys) cannot push the real one out of sight: where one part
  occurs sixteen times or fewer, every place of it is looked at; where every part occurs more
  often, the file is taken as matching, as no harmless file holds that many of each. A regex
  that spans both parts would be tried over its whole span at every place of its literal.

  Documentation (Markdown fences, HTML <pre> and <code>, reStructuredText, AsciiDoc and Org
  code blocks, the example of PowerShell's comment help, a line ending in a colon followed by
  an indented block, as plain-text guides show commands) shows the very lines these rules look
  for. A command line is left alone only where such a block opens within 2 KB before it, with
  no <script> tag and no end of a comment block (#>) in between, as a payload's own code may
  carry a marker; anywhere else in the file a marker changes nothing. The disguised forms (dashes, carets, pieces) are not written that way in
  documentation and count wherever they are. No rule here has a size bound: padding must not
  hide a dropper.
*/

/*
  Text fetched from the network and run without touching the disk: iex of a download call or
  of the result of PowerShell's web request cmdlets, a download piped into iex, and the
  downloaded text stored and run on the next statement.
*/
rule KorvanelStarter_PowerShell_Download_Cradle
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell runs code it downloads, without saving it first"
    strings:
        // PowerShell takes no-break and other Unicode spaces between words, and a zero-width
        // space there changes nothing it runs.
        $iex = /\b(iex|invoke-e[x]pression)[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}[(\$]/ nocase ascii wide
        $iex_after = /[|;\n][\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}(iex|invoke-e[x]pression)\b/ nocase ascii wide
        $download = /\.download(string|data)[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}\(/ nocase ascii wide
        $web = /\b(iwr|irm|invoke-web[r]equest|invoke-rest[m]ethod)\b/ nocase ascii wide
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
        $script1 = "<script" nocase
        $script2 = "#>\n"
        $script3 = "#>\r\n"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            (#iex > 16 and ($download or $web)) or
            for any i in (1..16) : (
                ($download in (@iex[i] .. @iex[i] + 320) or $web in (@iex[i] .. @iex[i] + 320)) and
                not (any of ($doc*) in (@iex[i] - 2048 .. @iex[i]) and not any of ($script*) in (@iex[i] - 2048 .. @iex[i]))
            ) or
            for any i in (1..16) : (
                ($download in (@iex_after[i] - 2000 .. @iex_after[i]) or
                 $web in (@iex_after[i] - 2000 .. @iex_after[i])) and
                not (any of ($doc*) in (@iex_after[i] - 2048 .. @iex_after[i]) and
                     not any of ($script*) in (@iex_after[i] - 2048 .. @iex_after[i]))
            ) or
            for any of ($download, $web) : (
                for any i in (1..16) : (
                    $iex_after in (@[i] .. @[i] + 2000) and
                    not (any of ($doc*) in (@[i] - 2048 .. @[i]) and not any of ($script*) in (@[i] - 2048 .. @[i]))
                )
            ) or
            (#iex_after > 16 and (#download > 16 or #web > 16) and
             for all i in (0..63) : (uint8(i) != 0 or uint8(i + 1) != 0))
        )
}

/*
  Base64 decoded and run in place, in a script that never names PowerShell (a .ps1 needs no
  launcher); starter.yar covers the scripts that name it.
*/
rule KorvanelStarter_PowerShell_Decode_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell script decodes base64 and runs the result in place"
    strings:
        $decode = /\[(system\.)?convert\]::frombase64[s]tring[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}\(/ nocase ascii wide
        $run1 = /\b(iex|invoke-e[x]pression)\b/ nocase ascii wide
        $run3 = /\[scriptblock\]::create[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}\(/ nocase ascii wide
        $named1 = /power[s]hell/ nocase ascii wide
        $named2 = /pw[s]h/ nocase ascii wide
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
        $script1 = "<script" nocase
        $script2 = "#>\n"
        $script3 = "#>\r\n"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and 1 of ($run*) and
        not any of ($named*) and (
            #decode > 16 or
            for any i in (1..16) : (
                i <= #decode and
                not (any of ($doc*) in (@decode[i] - 2048 .. @decode[i]) and
                     not any of ($script*) in (@decode[i] - 2048 .. @decode[i]))
            )
        )
}

/*
  PowerShell given an encoded command in a form the starter rule's pattern does not take: the
  switch written with an en dash, em dash or horizontal bar (PowerShell takes all three for "-";
  as UTF-8, as the Windows ANSI code page's 0x96 and 0x97, or as UTF-16LE), and the switch and
  its value passed as separate items of a list, as the process-starting cmdlet's argument list takes them.
*/
rule KorvanelStarter_Encoded_PowerShell_Variants
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell started with an encoded command in a disguised form"
    strings:
        $named1 = /power[s]hell/ nocase ascii wide
        $named2 = /pw[s]h/ nocase ascii wide
        $dash_utf8 = /\xE2\x80[\x93-\x95]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_utf16 = /[\x13-\x15]\x20e\x00(c\x00|n\x00(c\x00(o\x00(d\x00(e\x00(d\x00(c\x00(o\x00(m\x00(m\x00(a\x00(n\x00(d\x00)?)?)?)?)?)?)?)?)?)?)?)?)?([ \t]\x00){1,8}(["']\x00)?([A-Za-z0-9+\/]\x00){40}/ nocase
        // As the code page's single bytes, -e alone is left out: too short a literal to search by.
        $dash_ansi1 = /[\x96\x97]enc(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?[\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_ansi2 = /\x96e[cn][\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_ansi3 = /\x97e[cn][\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase
        $list1 = /[-\/]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?',[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}'[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $list2 = /[-\/]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?",[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,24}"[A-Za-z0-9+\/]{40}/ nocase ascii wide
    condition:
        uint32(0) != 0x464C457F and 1 of ($named*) and 1 of ($dash*, $list*)
}

/*
  A batch file that spells PowerShell's name with cmd's caret escapes: cmd drops the carets and
  runs PowerShell, while a search for the name finds nothing. No one writes a command name that
  way but to hide it. One string per place a caret must be, so that each holds a literal to
  search by.
*/
rule KorvanelStarter_Caret_Escaped_PowerShell
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Batch file hides the name of PowerShell with caret escapes"
    strings:
        $c1 = /p\^o\^?w\^?e\^?r\^?s\^?h\^?e\^?l\^?l/ nocase ascii wide
        $c2 = /p\^?o\^w\^?e\^?r\^?s\^?h\^?e\^?l\^?l/ nocase ascii wide
        $c3 = /p\^?o\^?w\^e\^?r\^?s\^?h\^?e\^?l\^?l/ nocase ascii wide
        $c4 = /p\^?o\^?w\^?e\^r\^?s\^?h\^?e\^?l\^?l/ nocase ascii wide
        $c5 = /p\^?o\^?w\^?e\^?r\^s\^?h\^?e\^?l\^?l/ nocase ascii wide
        $c6 = /p\^?o\^?w\^?e\^?r\^?s\^h\^?e\^?l\^?l/ nocase ascii wide
        $c7 = /p\^?o\^?w\^?e\^?r\^?s\^?h\^e\^?l\^?l/ nocase ascii wide
        $c8 = /p\^?o\^?w\^?e\^?r\^?s\^?h\^?e\^l\^?l/ nocase ascii wide
        $c9 = /p\^?o\^?w\^?e\^?r\^?s\^?h\^?e\^?l\^l/ nocase ascii wide
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and any of them
}

/*
  Windows script hosts told to run script from the network or from their own command line:
  the HTML Application host given an address or inline script, the DLL runner given
  JavaScript or mshtml's HTML application entry, and the COM registration tool registering a
  scriptlet from an address through the scriptlet runtime. Each
  is a whole dropper in one line: the host fetches and runs the script itself.
*/
rule KorvanelStarter_Remote_Script_Host
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Windows script host runs a script from the network or its command line"
    strings:
        $host_hta = /\bmshta(\.exe)?["']?[ \t]{1,8}["']?(https?:\/\/|\\\\|vb[s]cript:|java[s]cript:)/ nocase ascii wide
        $host_dll1 = /\brundll32(\.exe)?["']?[ \t]{1,8}["']?java[s]cript:/ nocase ascii wide
        $host_dll2 = /\bmshtml(\.dll)?["']?[ \t]{0,8},[ \t]{0,8}#?RunHTML[A]pplication\b/ nocase ascii wide
        $regsvr = /\bregsvr32(\.exe)?\b/ nocase ascii wide
        $regsvr_i = /[ \t][\/-]i:["']?(https?:\/\/|\\\\)/ nocase ascii wide
        $regsvr_runtime = /[ \t"']scr[o]bj(\.dll)?\b/ nocase ascii wide
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
        $script1 = "<script" nocase
        $script2 = "#>\n"
        $script3 = "#>\r\n"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any of ($host*) : (
                # > 16 or
                for any i in (1..16) : (
                    i <= # and
                    not (any of ($doc*) in (@[i] - 2048 .. @[i]) and not any of ($script*) in (@[i] - 2048 .. @[i]))
                )
            ) or
            for any of ($regsvr_i, $regsvr_runtime) : (
                for any i in (1..16) : (
                    $regsvr in (@[i] - 400 .. @[i]) and
                    not (any of ($doc*) in (@[i] - 2448 .. @[i]) and not any of ($script*) in (@[i] - 2448 .. @[i]))
                )
            ) or
            (#regsvr > 16 and (#regsvr_i > 16 or #regsvr_runtime > 16)) or
            for any i in (1..16) : (
                ($regsvr_i in (@regsvr[i] .. @regsvr[i] + 400) or
                 $regsvr_runtime in (@regsvr[i] .. @regsvr[i] + 400)) and
                not (any of ($doc*) in (@regsvr[i] - 2048 .. @regsvr[i]) and
                     not any of ($script*) in (@regsvr[i] - 2048 .. @regsvr[i]))
            )
        )
}

/*
  Windows scripts that fetch a file and start it, with the fetchers and starters starter.yar's
  script rule does not know (the BITS transfer cmdlet, bitsadmin.exe or bitsadmin with more
  than one space or switches before /transfer, certutil with "/" switches or switches before
  -urlcache, Microsoft's and MSXML2's server HTTP objects, WinHttp's request object, -OutFile,
  the item-invoking cmdlet, & on $env:, VBScript's Execute of a response), and the tokens both
  rules know when they are written as UTF-16LE. A fetched file started on the line after its
  download, as batch files do, counts on its own. Files that match only the tokens starter.yar
  knows, in plain text, are left to it below 200 KB; a larger one counts here only where the
  fetcher and the starter share a command line or the lines next to it: a long header, a
  browser's archive or a package list names both far apart. Fetcher and starter anywhere in one
  file say less than a command line does: a document (a marker, no <script> tag) is left to the
  line rules above.
*/
rule KorvanelStarter_Windows_Fetch_And_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script downloads a file and starts it"
    strings:
        // Fetchers starter.yar's script rule knows (in plain text).
        $get_known1 = /bits[a]dmin[ \t]\/transfer/ nocase ascii wide
        $get_known2 = /cert[u]til(\.exe)?[ ]{1,8}-url[c]ache/ nocase ascii wide
        $get_known3 = /invoke-web[r]equest/ nocase ascii wide
        $get_known4 = /net\.webclient/ nocase ascii wide
        $get_known5 = /(["']|-com(object)?[ \t]{1,4})msxml2\.xmlhttp/ nocase ascii wide
        $get_known6 = /urldownloadtofile[aw]?[ \t]{0,8}(\(|,|[ \t]["'\w])/ nocase ascii wide
        // Fetchers it does not know, and the known ones as UTF-16LE.
        $get_new1 = /bits[a]dmin\.exe[ \t]{1,8}[\/-]transfer\b/ nocase ascii wide
        $get_new1b = /bits[a]dmin[ ]{0,4}\t[ \t]{0,4}[\/-]?transfer\b/ nocase ascii wide
        $get_new1c = /bits[a]dmin  [ \t]{0,6}[\/-]?transfer\b/ nocase ascii wide
        $get_new1d = /bits[a]dmin[ \t]{1,4}-[\/-]?transfer\b/ nocase ascii wide
        // Switches before /transfer: the name with its first switch, and /transfer after it.
        $bits_switch = /bits[a]dmin(\.exe)?[ \t]{1,4}[\/-][a-z]{1,20}[ \t]/ nocase ascii wide
        $bits_transfer = /[ \t][\/-]trans[f]er\b/ nocase ascii wide
        $get_new2 = /start-bits[t]ransfer\b/ nocase ascii wide
        // certutil in any form that reaches -urlcache; more of these than of the plain form
        // above is a form starter.yar does not know (a tab, "/", switches before it).
        $cert_forms = /cert[u]til(\.exe)?[ \t]{1,4}([\/-][a-z]{1,10}[ \t]){0,3}[\/-]url[c]ache\b/ nocase ascii wide
        $get_new4 = /[\/-]verify[c]tl[ \t]{1,8}([\/-][a-z]{1,20}[ \t]{1,8}){0,4}["']?https?:\/\// nocase ascii wide
        $get_new5 = /microsoft\.xml[h]ttp\b/ nocase ascii wide
        $get_new6 = /msxml2\.server[x]mlhttp\b/ nocase ascii wide
        $get_new7 = /winhttp\.winhttp[r]equest\b/ nocase ascii wide
        $get_new8 = /\.download[f]ile(async)?[ \t]{0,8}\(/ nocase ascii wide
        $get_wide1 = /bits[a]dmin \/transfer/ nocase wide
        $get_wide2 = /cert[u]til(\.exe)? {1,8}-url[c]ache/ nocase wide
        $get_wide3 = /invoke-web[r]equest/ nocase wide
        $get_wide4 = /net\.webclient/ nocase wide
        $get_wide5 = /(["']|-com(object)?[ \t]{1,4})msxml2\.xmlhttp/ nocase wide
        // Starters starter.yar's script rule knows (in plain text).
        $run_known1 = /cmd(\.exe)? \/c/ nocase ascii wide
        $run_known2 = /start-pro[c]ess/ nocase ascii wide
        $run_known3 = /(["']|-com(object)?[ \t]{1,4})wscript\.shell/ nocase ascii wide
        $run_known4 = /shell[e]xecute(ex)?[aw]?[ \t]{0,8}(\(|,|[ \t]["'\w])/ nocase ascii wide
        $run_known5 = /\b(run[d]ll32|reg[s]vr32|msh[t]a)(\.exe)?\b/ nocase ascii wide
        // Starters it does not know, and the known ones as UTF-16LE.
        $run_new1 = /invoke-[i]tem\b/ nocase ascii wide
        $run_new2 = /&[\t \x80-\x8b\xa0\xc2\xe2\xe3(]{0,16}["']?\$env:/ nocase ascii wide
        $run_new4 = /\b(saps|ii)[\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,12}["']?\$/ nocase ascii wide
        $run_new3 = /\bexecute(global)?\b[ \t]{0,8}\(?[ \t]{0,8}[a-z_][a-z0-9_]{0,40}\.response[t]ext\b/ nocase ascii wide
        $run_wide1 = /start-pro[c]ess/ nocase wide
        $run_wide2 = /(["']|-com(object)?[ \t]{1,4})wscript\.shell/ nocase wide
        $run_wide3 = /cmd(\.exe)? \/c/ nocase wide
        // Counted with the new fetchers only: it is nearly always called through ShellExecute.
        $run_also1 = /shell\.application\b/ nocase ascii wide
        // PowerShell's web request cmdlets and their aliases saving to a file (-OutFile after
        // a fetcher below) count as a fetcher too.
        $outfile = /[\t \x80-\x8b\xa0\xc2\xe2\xe3]-outf(ile?)?\b/ nocase ascii wide
        // A download, and a program started after it: after & or || or start on its line, or
        // by its path alone on the next one. One string for all of them, so that a text full of
        // ".exe" has one string tried at each.
        $fetch_cmd = /\b(cert[u]til|bits[a]dmin|curl|wget|start-bits[t]ransfer|invoke-web[r]equest|invoke-rest[m]ethod|iwr|irm)(\.exe)?\b/ nocase ascii wide
        $line_run = /(\n[ \t]{0,8}(call[ \t]{1,4})?|(&|\|\||\bstart)[ \t]{1,4}("[^"\r\n]{0,32}"[ \t]{1,4})?)("([a-zA-Z]:)?[^".:\/=\r\n]{1,64}(\.exe|\.scr|\.com|\.pif|\.bat|\.cmd|\.vbs|\.js|\.hta)"|[^ \t\r\n"&|<>.\\%\/=]{0,32}[\\%][^ \t\r\n"&|<>.\/=]{0,64}(\.exe|\.scr|\.com|\.pif|\.bat|\.cmd|\.vbs|\.js|\.hta)|[^ \t\r\n"&|<>\\%.\/=]{1,64}(\.exe|\.scr|\.com|\.pif)[ \t]{0,8}(\r?\n|$))/ nocase
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
        $script1 = "<script" nocase
        $script2 = "#>\n"
        $script3 = "#>\r\n"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any i in (1..16) : (
                $line_run in (@fetch_cmd[i] .. @fetch_cmd[i] + 400) and
                not (any of ($doc*) in (@fetch_cmd[i] - 2048 .. @fetch_cmd[i]) and
                     not any of ($script*) in (@fetch_cmd[i] - 2048 .. @fetch_cmd[i]))
            ) or
            // Many of both by chance in a large compressed file (no NUL at its start: text).
            (#line_run > 16 and #fetch_cmd > 16 and for all i in (0..63) : (uint8(i) != 0)) or
            for any i in (1..16) : (
                $fetch_cmd in (@line_run[i] - 400 .. @line_run[i]) and
                not (any of ($doc*) in (@line_run[i] - 2048 .. @line_run[i]) and
                     not any of ($script*) in (@line_run[i] - 2048 .. @line_run[i]))
            ) or (
                not (1 of ($doc*) and not 1 of ($script*)) and (
                    ((1 of ($get_new*, $get_wide*) or #cert_forms > #get_known2 or
                      for any i in (1..16) : (
                          $bits_transfer in (@bits_switch[i] + !bits_switch[i] ..
                                             @bits_switch[i] + 200)) or
                      for any i in (1..16) : ($outfile in (@fetch_cmd[i] .. @fetch_cmd[i] + 400)) or
                      for any i in (1..16) : ($fetch_cmd in (@outfile[i] - 400 .. @outfile[i])) or
                      (#outfile > 16 and #fetch_cmd > 16 and
                       for all i in (0..63) : (uint8(i) != 0 or uint8(i + 1) != 0))) and
                     (1 of ($run*) or $line_run)) or
                    (1 of ($get*) and 1 of ($run_new*, $run_wide*))
                )
            ) or (
                filesize >= 200KB and
                for any of ($get_known*) : (
                    for any i in (1..16) : (
                        (any of ($run_known*) in (@[i] - 200 .. @[i] + 400) or
                         $line_run in (@[i] - 200 .. @[i] + 400)) and
                        not (any of ($doc*) in (@[i] - 2048 .. @[i]) and not any of ($script*) in (@[i] - 2048 .. @[i]))
                    )
                )
            )
        )
}

/*
  Shell one-liners that run a download: a fetch piped into a shell or another interpreter
  (Python, Perl, Ruby, PHP, Node) that reads its program from the pipe (not one given its
  program with -c, -e, -m or -n, which only reads the download as data), and a fetch given to
  one as a process or command substitution. Installers do this too, hence Suspicious; but a
  README or a man page that shows such a line is not run. The line counts where something runs
  it: in a script (a file starting with "#!"), after sh -c or bash -c, on an Exec line of a
  desktop entry or a systemd unit, on a crontab line after its schedule, in a Makefile's
  $(shell ...), a CI step (a YAML run: key or block, a Jenkins sh step, a Dockerfile RUN), a
  package manifest's install hook (package.json's install scripts, setup.py's os.system or
  subprocess, an RPM %post section, a PKGBUILD function), and only where the download starts
  the command: at the start of a line, however deep its indentation, or after ; && || or a
  parenthesis. A usage text a script prints with cat <<EOF is not run.
*/
rule KorvanelStarter_Fetch_Piped_To_Shell
{
    meta:
        author = "Korvanel"
        severity = "Suspicious"
        description = "Script pipes a download straight into a shell"
    strings:
        $pipe = /\|[ \t]{0,8}(sudo[ \t]{1,4}(-[a-zA-Z]{1,8}[ \t]{1,4}){0,2})?(env[ \t]{1,4})?(\/usr)?(\/local)?(\/bin\/)?((ba|da|z|k)?sh|pyth[o]n[23]?(\.[0-9]{1,2})?|perl|ruby|php|node)\b([ \t]{0,4}(\r|\n|;|&|\)|'|"|$)|[ \t]{1,4}-([ \t\r\n]|-|[abdf-lo-z]|$))/
        $fetch = /(^|[\n;&|(])[ \t]{0,40}(sudo[ \t]{1,4})?(curl|wget)[ \t]{1,4}[-"'$a-zA-Z0-9]/
        // The fetch where a launcher on its own line starts it.
        // (The launcher is a string of its own, and the fetch must start where it ends: one
        // string fewer tried at every "curl".)
        $launcher = /(\$\(shell[ \t]{1,4}|\bsh( ['"]|\(['"])|"(pre|post)?install"[ \t]{0,4}:[ \t]{0,4}"|\bos\.(system|popen)[ \t]{0,4}\([ \t]{0,4}[rbf]?["']|\bsubprocess\.[a-z_]{2,14}[ \t]{0,4}\([ \t]{0,4}[rbf]?["']|\nRUN[ \t]{1,8}|\n[ \t]{0,40}(- )?run:[ \t]{1,4})(sudo[ \t]{1,4})?/
        // A crontab line: its schedule, then the fetch as its command (after a user name or not).
        $cron = /(\n@(reboot|hourly|daily|weekly|monthly|yearly|annually|midnight)[ \t]|^@(reboot|hourly|daily|weekly|monthly|yearly|annually|midnight)[ \t]|\* \* \*[ \t])/
        // The fetcher's name and the blank after it, as plain strings: where they stand is
        // what the clauses ask, and a text full of "curl " then costs a stored match at each.
        $cron_get1 = "curl "
        $cron_get2 = "curl\t"
        $cron_get3 = "wget "
        $cron_get4 = "wget\t"
        $command = /(\b(ba|da|z)?sh[ \t]{1,4}-c[ \t]{1,4}["']|\bExec(Start(Pre|Post)?)?=)/
        // Blocks whose lines are run: a YAML run block, an RPM scriptlet, a PKGBUILD function,
        // a Jenkins sh step in triple quotes, a Dockerfile RUN continued over lines.
        $block = /(\n[ \t]{0,40}(- )?run:[ \t]{0,4}[|>]-?[ \t]{0,4}\r?\n|\n%(post|pre|postun|preun|posttrans|pretrans)\b|\n(package|build|prepare|check)(_[a-z0-9_-]{1,40})?\(\)[ \t]{0,4}\{|\bsh[ ]?\(?("""|''')|\nRUN[ \t])/
        $substituted = /\b(((ba|da|z|k)?sh|pyth[o]n[23]?|perl|ruby|source)[ \t]{1,4}<\(|(eval|(ba|da|z|k)?sh[ \t]{1,4}-c)[ \t]{1,4}["']?\$\()[ \t]{0,4}(curl|wget)[ \t]{1,4}[-"'$a-zA-Z0-9]/
        $usage = /\bcat[ \t]{1,4}<<-?[ \t]{0,2}["']?[A-Za-z_]{1,20}/
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
    condition:
        uint32(0) != 0x464C457F and uint16(0) != 0x5A4D and (
            for any i in (1..16) : (
                $pipe in (@fetch[i] .. @fetch[i] + 400) and
                ((uint16(0) == 0x2123 and not $usage in (@fetch[i] - 2048 .. @fetch[i])) or
                 $command in (@fetch[i] - 100 .. @fetch[i] + 400) or
                 $block in (@fetch[i] - 600 .. @fetch[i])) and
                not any of ($doc*) in (@fetch[i] - 2048 .. @fetch[i])
            ) or
            (#pipe > 16 and #fetch > 16 and (uint16(0) == 0x2123 or $command)) or
            // The fetch that sh -c or an Exec line starts: its first word, piped on that line.
            for any i in (1..16) : (
                any of ($cron_get*) in (@command[i] + !command[i] .. @command[i] + !command[i] + 48) and
                $pipe in (@command[i] .. @command[i] + 480) and
                not any of ($doc*) in (@command[i] - 2048 .. @command[i])
            ) or
            for any i in (1..16) : (
                $fetch in (@pipe[i] - 400 .. @pipe[i]) and
                ((uint16(0) == 0x2123 and not $usage in (@pipe[i] - 2448 .. @pipe[i])) or
                 $command in (@pipe[i] - 500 .. @pipe[i]) or
                 $block in (@pipe[i] - 1000 .. @pipe[i])) and
                not any of ($doc*) in (@pipe[i] - 2048 .. @pipe[i])
            ) or
            for any i in (1..16) : (
                for any of ($cron_get*) : ($ at (@launcher[i] + !launcher[i])) and
                $pipe in (@launcher[i] .. @launcher[i] + 400) and
                not any of ($doc*) in (@launcher[i] - 2048 .. @launcher[i])
            ) or
            for any i in (1..16) : (
                any of ($cron_get*) in (@cron[i] .. @cron[i] + 80) and $pipe in (@cron[i] .. @cron[i] + 480) and
                not any of ($doc*) in (@cron[i] - 2048 .. @cron[i])
            ) or
            (uint16(0) == 0x2123 and
             (#substituted > 16 or
              for any i in (1..16) : (
                  i <= #substituted and
                  not any of ($doc*) in (@substituted[i] - 2048 .. @substituted[i])
              )))
        )
}

/*
  Python given its program with -c, or Perl with -e, where that program reaches the network
  (urllib, requests, sockets; LWP, HTTP::Tiny, IO::Socket, Socket) and runs something (exec,
  eval, os.system, subprocess, pty, a socket made standard input; system, exec, eval): a
  download run in place, or a reverse shell. A one-liner that only prints what it fetched, or
  runs a program without a network, is left alone.
*/
rule KorvanelStarter_Interpreter_Fetch_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Python or Perl one-liner fetches from the network and runs what it gets"
    strings:
        $py = /\bpyth[o]n[23]?(\.[0-9]{1,2})?(\.exe)?["']?[ \t]{1,4}(-[a-zA-Z]{1,3}[ \t]{1,4}){0,2}-c[ \t]{0,4}["']/ nocase ascii wide
        $pl = /\bperl(\.exe)?["']?[ \t]{1,4}(-M[a-zA-Z:]{1,32}[ \t]{1,4}){0,2}-[a-zA-Z]{0,3}e[ \t]{0,4}["']/ ascii wide
        $py_net = /\b(url[o]pen|url[r]etrieve|requests\.get|socket\.socket|create_[c]onnection)[ \t]{0,4}\(/ ascii wide
        $py_run = /(exec|eval|os\.system|os\.popen|subprocess\.[a-z_]{2,12}|pty\.spawn|os\.dup2|os\.exec[a-z]{1,3})[ \t]{0,4}\(/ ascii wide
        $pl_net = /(\bLWP::[A-Z][a-z]{2,10}|\bIO::Sock[e]t|\bHTTP::T[i]ny|\bgetst[o]re[ \t]{0,4}\(|\buse[ \t]{1,4}Sock[e]t\b|\bsocket[ \t]{0,4}\([ \t]{0,4}[A-Z])/ ascii wide
        $pl_run = /((system|exec|eval)[ \t]{0,4}[(\{"'$]|\bopen[ \t]{0,4}\(?[ \t]{0,4}STD(IN|OUT|ERR)[ \t]{0,4},[ \t]{0,4}["']?>&)/ ascii wide
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any i in (1..16) : (
                $py in (@py_net[i] - 600 .. @py_net[i]) and
                $py_run in (@py_net[i] - 600 .. @py_net[i] + 600) and
                not any of ($doc*) in (@py_net[i] - 2648 .. @py_net[i])
            ) or
            for any i in (1..16) : (
                $py in (@py_run[i] - 600 .. @py_run[i]) and
                $py_net in (@py_run[i] - 600 .. @py_run[i] + 600) and
                not any of ($doc*) in (@py_run[i] - 2648 .. @py_run[i])
            ) or
            (#py > 16 and #py_net > 16 and #py_run > 16) or
            for any i in (1..16) : (
                $py_net in (@py[i] .. @py[i] + 600) and $py_run in (@py[i] .. @py[i] + 600) and
                not any of ($doc*) in (@py[i] - 2048 .. @py[i])
            ) or
            for any i in (1..16) : (
                $pl in (@pl_net[i] - 600 .. @pl_net[i]) and
                $pl_run in (@pl_net[i] - 600 .. @pl_net[i] + 600) and
                not any of ($doc*) in (@pl_net[i] - 2648 .. @pl_net[i])
            ) or
            for any i in (1..16) : (
                $pl in (@pl_run[i] - 600 .. @pl_run[i]) and
                $pl_net in (@pl_run[i] - 600 .. @pl_run[i] + 600) and
                not any of ($doc*) in (@pl_run[i] - 2648 .. @pl_run[i])
            ) or
            (#pl > 16 and #pl_net > 16 and #pl_run > 16) or
            for any i in (1..16) : (
                $pl_net in (@pl[i] .. @pl[i] + 600) and $pl_run in (@pl[i] .. @pl[i] + 600) and
                not any of ($doc*) in (@pl[i] - 2048 .. @pl[i])
            )
        )
}

/*
  A PowerShell script carried as base64 of its UTF-16LE text (the form -EncodedCommand takes,
  and droppers keep in a variable, a registry value or a batch file) that both fetches and
  runs: the words are searched in their base64 forms at every alignment.
*/
rule KorvanelStarter_PowerShell_Base64_Script
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Base64 of a UTF-16LE PowerShell script that downloads and runs code"
    strings:
        $get1 = "D\x6FwnloadString" wide base64
        $get2 = "d\x6Fwnloadstring" wide base64
        $get3 = "D\x6FwnloadFile" wide base64
        $get4 = "D\x6FwnloadData" wide base64
        $get5 = "N\x65t.WebClient" wide base64
        $get6 = "n\x65t.webclient" wide base64
        $get7 = "I\x6Evoke-WebRequest" wide base64
        $get8 = "I\x6Evoke-RestMethod" wide base64
        $get9 = "S\x74art-BitsTransfer" wide base64
        $run1 = "I\x6Evoke-Expression" wide base64
        $run2 = "I\x45X (" wide base64
        $run3 = "I\x45X(" wide base64
        $run4 = "i\x65x (" wide base64
        $run5 = "i\x65x(" wide base64
        $run6 = "S\x74art-Process" wide base64
        $run7 = "I\x6Evoke-Item" wide base64
        $run8 = "| \x69ex" wide base64
        $run9 = "|\x69ex" wide base64
        $run10 = "I\x45X $" wide base64
        $run11 = "i\x65x $" wide base64
        $run12 = "I\x45X($" wide base64
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and 1 of ($get*) and 1 of ($run*)
}

/*
  A command's name built from pieces so that no search finds it: letters picked out of an
  environment variable (PowerShell's $env:ComSpec, $PSHome, $ShellId or $VerbosePreference;
  cmd's %VAR:~n,m% three times in a row), a string join called through & or a member call
  or given as the class of an object to make (VBScript's CreateObject, JScript's
  ActiveXObject, PowerShell's New-Object),
  character codes joined into a word and run (PowerShell's [char] and [char[]], VBScript's
  Chr() chains given to Execute or Eval, JScript's String.fromCharCode in a Windows Script Host
  script that evaluates or runs it), and PowerShell's backtick escapes inside iex. A single
  [char] pair, as a line end is written, or Chr(13) & Chr(10) is left alone.
*/
rule KorvanelStarter_Obfuscated_Command_Words
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script builds a command's name from pieces to hide it"
    strings:
        $env1 = /\$env:comspec\[[0-9]{1,2},[ \t]{0,2}[0-9]{1,2},[ \t]{0,2}[0-9]{1,2}\]/ nocase ascii wide
        $env2 = /\$pshome\[[0-9]{1,2}\][ \t]{0,2}\+[ \t]{0,2}\$pshome\[[0-9]{1,2}\]/ nocase ascii wide
        $env3 = /\$shellid\[[0-9]{1,2}\][ \t]{0,2}\+[ \t]{0,2}\$shellid\[[0-9]{1,2}\]/ nocase ascii wide
        $env4 = /\$verbosepreference\.tostring\(\)\[[0-9]{1,2},[ \t]{0,2}[0-9]{1,2}\]/ nocase ascii wide
        $env5 = /%[a-z_]{2,20}:~-?[0-9]{1,3}(,-?[0-9]{1,3})?%%[a-z_]{2,20}:~-?[0-9]{1,3}(,-?[0-9]{1,3})?%%[a-z_]{2,20}:~/ nocase ascii wide
        $tick1 = /\bi`e`?x\b/ nocase ascii wide
        $tick2 = /\bie`x\b/ nocase ascii wide
        $join_com1 = /create[o]bject[ \t]{0,2}\([ \t]{0,2}"[a-z0-9._]{1,24}"[ \t]{0,2}[&+][ \t]{0,2}"/ nocase ascii wide
        $join_com2 = /activex[o]bject[ \t]{0,2}\([ \t]{0,2}["'][a-z0-9._]{1,24}["'][ \t]{0,2}\+[ \t]{0,2}["']/ nocase ascii wide
        $join_com3 = /new-[o]bject[ \t]{1,4}(-com(object)?[ \t]{1,4})?\(?[ \t]{0,2}["'][a-z0-9._]{1,24}["'][ \t]{0,2}\+[ \t]{0,2}["']/ nocase ascii wide
        $join = /(&\(["']|\.\(["']|&\( ["']|\.\( ["'])[a-z0-9.-]{1,20}["'][ \t]{0,2}\+[ \t]{0,2}["'][a-z0-9.-]{1,20}["']/ nocase ascii wide
        $char1 = /\[char\][ \t]{0,2}(0x[0-9a-f]{2}|[0-9]{2,3})[ \t]{0,2}\)?[ \t]{0,2}\+[ \t]{0,2}\(?[ \t]{0,2}\[char\]/ nocase ascii wide
        $char2 = /\[char\[\]\][ \t]{0,2}\(?[ \t]{0,2}[0-9]{2,3}[ \t]{0,2},[ \t]{0,2}[0-9]{2,3}[ \t]{0,2},/ nocase ascii wide
        $ps_run = /(&[ \t]{0,2}\([ \t]{0,2}[\[(]char|\.invoke[ \t]{0,2}\(|-join[ \t]{0,2}["'(\[])/ nocase ascii wide
        $chr = /\bchrw?[ \t]{0,2}\([ \t]{0,2}[0-9]{2,3}[ \t]{0,2}\)[ \t]{0,2}[&+][ \t]{0,2}chrw?[ \t]{0,2}\(/ nocase ascii wide
        // What runs a text: VBScript's Execute or Eval, JScript's eval or a shell's Run. One
        // string for both languages, as the words are common in every script.
        $code_run = /((execute|eval)[ \t]{0,4}[(" a-z]|\.run[ \t]{0,4}\()/ nocase ascii wide
        $fcc = /fromcharcode[ \t]{0,2}\([ \t]{0,2}[0-9]{2,3}[ \t]{0,2},[ \t]{0,2}[0-9]{2,3}[ \t]{0,2},[ \t]{0,2}[0-9]{2,3}/ nocase ascii wide
        $wsh = /\bwscript\.[a-z]/ nocase ascii wide
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            any of ($env*) or any of ($tick*) or $join or any of ($join_com*) or
            (#char1 >= 2 and $ps_run) or ($char2 and $ps_run) or
            (#chr >= 8 and $code_run) or
            ($fcc and $wsh and $code_run)
        )
}

/*
  Script source in Python, Ruby, PHP, Perl or JavaScript that runs a text it fetches, without
  saving it: exec or eval given the download call itself (urlopen, requests.get, Net::HTTP.get,
  URI.open, file_get_contents or curl_exec of an address, LWP's get, fetch or axios), the text
  of a response fetched a few statements before, and the same given to php -r, node -e,
  python -c or perl -e (the last two the one-liner rule reports as well). A program that
  fetches and only reads, prints or saves the text is left alone, and so is one that
  evaluates a text it already has.
*/
rule KorvanelStarter_Script_Runs_Download
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script runs code it downloads, without saving it first"
    strings:
        $py = /exec ?\( ?([a-z_][a-z0-9_]{0,20}\.){0,2}(url[o]pen|requests\.get|requests\.post|httpx\.get) ?\(/
        $rb = /eval[ (]{1,2}(Net::HTTP\.get|URI\.open|URI\.parse|open ?\(?["']https?:|HTTParty\.get|RestClient\.get)\b/
        $php = /\b(eval|assert) ?\( ?(file_get_[c]ontents ?\( ?["']?(https?:|ftp:|\$)|curl_[e]xec ?\()/ nocase
        $pl = /\beval[ (]{1,2}(LWP::Simple::)?get ?\( ?["']https?:/
        $js = /\b(eval|new Function) ?\( ?(await )?\(?(await )?(fetch|axios\.get|got) ?\(/
        $js_then = /\.then[ \t]{0,4}\([ \t]{0,4}eval[ \t]{0,4}\)/
        $js_then_text = /\bfetch[ \t]{0,4}\([^)\r\n]{1,120}\)[ \t]{0,4}\.then[ \t]{0,4}\(/
        // The text of a response fetched in an earlier statement, evaluated: eval(await r.text()).
        $js_text = /\b(eval|Function)[ \t]{0,4}\([ \t]{0,4}(await[ \t]{1,4})?[a-zA-Z_$][a-zA-Z0-9_$]{0,30}\.text[ \t]{0,4}\([ \t]{0,4}\)/
        $js_fetch = /\bfetch[ \t]{0,4}\([ \t]{0,4}[a-zA-Z_$"'`]/
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any of ($py, $rb, $php, $pl, $js) : (
                # > 16 or
                for any i in (1..16) : (
                    i <= # and
                    not any of ($doc*) in (@[i] - 2048 .. @[i])
                )
            ) or
            for any i in (1..16) : (
                $js_fetch in (@js_text[i] - 1000 .. @js_text[i]) and
                not any of ($doc*) in (@js_text[i] - 2048 .. @js_text[i])
            ) or
            for any i in (1..16) : (
                $js_then in (@js_then_text[i] .. @js_then_text[i] + 300) and
                not any of ($doc*) in (@js_then_text[i] - 2048 .. @js_then_text[i])
            )
        )
}

/*
  A text decoded, decompressed or reversed and run in place, outside PowerShell: base64 -d piped
  into a shell or given to eval, Python's exec of b64decode, zlib or marshal, or of a reversed
  string, PHP's eval of base64_decode, gzinflate, str_rot13 or strrev, JavaScript's eval or
  Function of atob or a base64 Buffer. Decoding to a file or to a variable that is printed is
  left alone.
*/
rule KorvanelStarter_Decode_And_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script decodes a hidden text and runs it in place"
    strings:
        $sh_pipe = /base64[ \t]{1,4}(-d|--decode|-D|-di)\b[^\r\n|;&]{0,40}\|[ \t]{0,4}(sudo[ \t]{1,4})?(\/usr)?(\/bin\/)?(ba|da|z|k)?sh\b/
        $sh_eval = /\beval[ \t]{1,4}["']?\$\(/
        $sh_decode = /\|[ \t]{0,4}base64[ \t]{1,4}(-d|--decode|-D|-di)\b/
        $py = /\bexec ?\( ?(base64\.)?(b64decode|b32decode|b16decode|b85decode|a85decode|decodebytes|urlsafe_b64decode) ?\(/
        $py_zip = /\bexec ?\( ?((zlib|bz2|lzma|gzip)\.decompress|marshal\.loads) ?\(/
        $py_exec = /\bexec ?\(/
        $reversed = /\[[ \t]{0,2}:[ \t]{0,2}:[ \t]{0,2}-1[ \t]{0,2}\]/
        $php = /\b(eval|assert) ?\( ?(gzinflate|gzuncompress|gzdecode|str_rot13|strrev|convert_uudecode|base64_[d]ecode) ?\(/ nocase
        $js = /\b(eval|Function) ?\( ?(atob ?\(|Buffer\.from ?\([^)\r\n]{1,40}, ?["']base64["'])/
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
        $doc_rst1 = ".. code"
        $doc_rst2 = ".. sourcecode::"
        $doc_adoc = "\n[source"
        $doc_org = "#+begin_" nocase
        $doc_help1 = ".EXAMPLE"
        $doc_help2 = ".Example"
        $doc_guide1 = ":\n\n    "
        $doc_guide2 = ":\r\n\r\n    "
        $doc_guide3 = ":\n\n\t"
        $doc_guide4 = ":\r\n\r\n\t"
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any of ($sh_pipe, $py, $py_zip, $php, $js) : (
                # > 16 or
                for any i in (1..16) : (
                    i <= # and
                    not any of ($doc*) in (@[i] - 2048 .. @[i])
                )
            ) or
            for any i in (1..16) : (
                $sh_decode in (@sh_eval[i] .. @sh_eval[i] + 300) and
                not any of ($doc*) in (@sh_eval[i] - 2048 .. @sh_eval[i])
            ) or
            for any i in (1..16) : (
                $reversed in (@py_exec[i] .. @py_exec[i] + 120) and
                not any of ($doc*) in (@py_exec[i] - 2048 .. @py_exec[i])
            )
        )
}

/*
  Shell lines that fetch and run while hiding the words a search looks for: the fetcher's name
  joined from variables ($a$b http://), spaces written as ${IFS}, a fetcher run through
  busybox, a download saved and run by a shell on the same line, tftp fetching a script that
  a shell then runs, and a shell's input and output bound to /dev/tcp (a reverse shell).
*/
rule KorvanelStarter_Shell_Word_Tricks
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Shell line hides a download it runs, or a reverse shell"
    strings:
        $ifs = /(curl|wget|bash|sh|tftp|nc)\$\{IFS\}/
        $joined = /(^|[\n;&|])[ \t]{0,8}\$\{?[a-zA-Z_][a-zA-Z0-9_]{0,15}\}?\$\{?[a-zA-Z_][a-zA-Z0-9_]{0,15}\}?[ \t]{1,4}(-[a-zA-Z]{1,8}[ \t]{1,4}){0,2}["']?(https?|ftp):\/\//
        $busybox = /\bbusybox[ \t]{1,4}(wget|curl|tftp)[ \t][^\r\n|]{1,120}\|[ \t]{0,4}(ba|da|z|k)?sh\b/
        // A download saved with -o and a shell started on a file right after it.
        $saved_fetch1 = "curl "
        $saved_fetch2 = "curl\t"
        $saved_fetch3 = "wget "
        $saved_fetch4 = "wget\t"
        $saved_to1 = " -o "
        $saved_to2 = " -O "
        $saved_to3 = " --output "
        $saved_run = /(;|&&)[ \t]{0,4}(ba|da|z|k)?sh[ \t]{1,4}[^ \t\r\n;&|-]/
        $tftp = /\btftp[ \t]{1,4}(-[a-z][ \t]{1,4}[^ \t\r\n;&|]{1,40}[ \t]{1,4}){1,3}[^\r\n;&|]{0,40}(;|&&)[ \t]{0,4}(chmod[ \t][^\r\n;&|]{1,40}(;|&&)[ \t]{0,4})?((ba|da|z|k)?sh[ \t]{1,4})?\.?\/[^ \t\r\n;&|]{1,60}/
        $dev_tcp = /(>&|<>|<|>)[ \t]{0,2}\/dev\/(tcp|udp)\/[0-9a-zA-Z.-]{1,64}\/[0-9]{1,5}/
        // Documentation markers, each a plain string so that a text repeating one costs a
        // stored match and no regular expression at each place.
        $doc_fence1 = "\n```"
        $doc_fence2 = " ```"
        $doc_fence3 = "\t```"
        $doc_html1 = "<pre" nocase
        $doc_html2 = "<code" nocase
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            for any of ($saved_fetch*) : (
                for any i in (1..16) : (
                    any of ($saved_to*) in (@[i] .. @[i] + 200) and
                    $saved_run in (@[i] .. @[i] + 300) and
                    not any of ($doc*) in (@[i] - 2048 .. @[i])
                )
            ) or
            for any of ($ifs, $joined, $busybox, $tftp, $dev_tcp) : (
                # > 16 or
                for any i in (1..16) : (
                    i <= # and
                    not any of ($doc*) in (@[i] - 2048 .. @[i])
                )
            )
        )
}

/*
  Windows droppers in disguise: PowerShell that runs a download or a decoded text without iex
  (the engine's InvokeScript, a script block made and invoked, the saps and ii aliases of a
  downloaded file, a command name built with the format operator), a cmd line whose fetcher,
  its switch or a shell name is broken by carets or built from set variables, msiexec installing from an
  address, wmic given a stylesheet from one, GetObject of a script: address, and an Office
  macro that runs text built from Chr() codes or reversed with StrReverse.
*/
rule KorvanelStarter_Windows_Disguised_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Windows script runs a download or a hidden command in a disguised form"
    strings:
        $ps_invoke = /\.invoke[c]ommand\.invokescript[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,12}\(/ nocase ascii wide
        $ps_block_invoke = /\[scriptblock\]::create[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,12}\(/ nocase ascii wide
        $ps_dotinvoke = /\.invoke[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,12}\([\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,12}\)/ nocase ascii wide
        $ps_download = /\.download(string|data|file)[\t \x80-\x8b\xa0\xc2\xe2\xe3]{0,12}\(/ nocase ascii wide
        $ps_web = /\b(iwr|irm|invoke-web[r]equest|invoke-rest[m]ethod)\b/ nocase ascii wide
        $ps_format = /[&.][ ]?\(["']\{[0-9]\}\{[0-9]\}(\{[0-9]\}){0,6}["'][ \t]{0,4}-f[ \t]{0,4}["']/ nocase ascii wide
        // The fetchers with carets in their names, before a switch written plainly; the same
        // lines without a caret are the plain rules'.
        $caret_cert = /c\^?e\^?r\^?t\^?u\^?t\^?i\^?l\^?(\.\^?e\^?x\^?e)? [\/-]url[c]ache/ nocase
        $plain_cert = /certutil(\.exe)? [\/-]url[c]ache/ nocase
        $caret_bits = /b\^?i\^?t\^?s\^?a\^?d\^?m\^?i\^?n\^?(\.\^?e\^?x\^?e)? [\/-]trans[f]er/ nocase
        $plain_bits = /bitsadmin(\.exe)? [\/-]trans[f]er/ nocase
        // A caret inside the switch word, one alternative for each place the first one takes.
        $caret_urlcache = /[\/-](\^u\^?r\^?l\^?c\^?a\^?c\^?h\^?e|u\^r\^?l\^?c\^?a\^?c\^?h\^?e|ur\^l\^?c\^?a\^?c\^?h\^?e|url\^c\^?a\^?c\^?h\^?e|urlc\^a\^?c\^?h\^?e|urlca\^c\^?h\^?e|urlcac\^h\^?e|urlcach\^e)/ nocase
        $caret_transfer = /[\/-](\^t\^?r\^?a\^?n\^?s\^?f\^?e\^?r|t\^r\^?a\^?n\^?s\^?f\^?e\^?r|tr\^a\^?n\^?s\^?f\^?e\^?r|tra\^n\^?s\^?f\^?e\^?r|tran\^s\^?f\^?e\^?r|trans\^f\^?e\^?r|transf\^e\^?r|transfe\^r)/ nocase
        $rundll = /run[d]ll32/ nocase ascii wide
        $set_join = /\bset[ \t]{1,4}["']?[a-z_][a-z0-9_]{0,15}=[^\r\n&]{1,30}["']?[ \t]{0,4}(&|\r?\n)[ \t]{0,4}set[ \t]{1,4}["']?[a-z_][a-z0-9_]{0,15}=/ nocase
        $set_run = /(^|\n|&|\bcall[ \t])[ \t]{0,8}%[a-z_][a-z0-9_]{0,15}%%[a-z_][a-z0-9_]{0,15}%/ nocase
        $msiexec = /\bmsiexec(\.exe)?["']?[ \t]{1,4}([\/-][a-z]{1,12}[ \t]{1,4}){0,4}[\/-][ij][ \t]{0,4}["']?(https?:\/\/|\\\\)/ nocase ascii wide
        $wmic = /\bwmic(\.exe)?[ \t][^\r\n]{0,120}\/format:["']?(https?:\/\/|\\\\)/ nocase ascii wide
        $getobject = /\bgetobject[ \t]{0,4}\([ \t]{0,4}["']script:(https?:\/\/|\\\\)/ nocase ascii wide
        $vba_open = /(Auto[O]pen|Auto_[O]pen|Document_[O]pen|Workbook_[O]pen)/
        $vba_chr = /\bChrW?\([0-9]{2,3}\)[ \t]{0,2}&[ \t]{0,2}ChrW?\([0-9]{2,3}\)[ \t]{0,2}&[ \t]{0,2}ChrW?\(/
        $vba_run = /(\.Run[ \t(]|\bShell[ \t]{0,4}\(?)/
        $vba_rev = /S[h]ell[ \t]{0,4}\(?[ \t]{0,4}StrRe[v]erse[ \t]{0,4}\(/
        $vba_rev_run = /\.R[u]n[ \t]{0,4}\(?[ \t]{0,4}StrRe[v]erse[ \t]{0,4}\(/
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and (
            ($ps_invoke and ($ps_download or $ps_web)) or
            for any i in (1..16) : ($ps_download in (@ps_block_invoke[i] .. @ps_block_invoke[i] + 160)) or
            (#ps_block_invoke > 16 and #ps_download > 16) or
            for any i in (1..16) : (
                $ps_dotinvoke in (@ps_block_invoke[i] .. @ps_block_invoke[i] + 400) and
                $ps_download in (@ps_block_invoke[i] - 400 .. @ps_block_invoke[i] + 400)
            ) or
            $ps_format or
            #caret_cert > #plain_cert or #caret_bits > #plain_bits or $caret_urlcache or $caret_transfer or
            for any i in (1..16) : ($set_run in (@set_join[i] .. @set_join[i] + 300)) or
            $msiexec or $wmic or
            for any i in (1..16) : (i <= #getobject and not $rundll in (@getobject[i] - 400 .. @getobject[i])) or $vba_rev or $vba_rev_run or
            (1 of ($vba_open) and #vba_chr >= 2 and $vba_run)
        )
}
