/*
  Dropper forms that starter.yar does not see: download cradles run in place, Windows fetchers
  and script hosts spelled in the ways attackers spell them, PowerShell written as UTF-16 or
  with typographic dashes or carets, and shell one-liners that pipe a download into a shell.
  These rules only add matches; starter.yar is left as it is.

  Writing rules here: match where a command is called (an argument, a parenthesis, a URL follows)
  rather than on a word alone, so that documentation, keyword tables and the symbol tables of
  programs do not match. Strings that PowerShell may hold are "ascii wide", since Windows editors
  save .ps1 files as UTF-16LE. Every regex carries a literal of three or more characters for
  YARA to search by, and every repeat but a run of spaces or tabs is bounded: in a large program
  file an unbounded one after a common atom ("& ", "start") is tried to the end of every such run
  of bytes, which made one such string cost more than all the others together.
*/

/*
  Documentation: Markdown with fenced code, HTML with <pre> or <code>, reStructuredText code
  blocks. Manuals and READMEs show the very lines the rules below look for (Node.js's build
  notes give a PowerShell download cradle to paste); a file that is meant to be read rather
  than run is left to the other rules.
*/
private rule KorvanelStarter_Documentation
{
    strings:
        $markdown = /(^|\n)[ \t]*```/
        $html = /<(pre|code)\b/ nocase
        $rest = /\n[ \t]*\.\. (code-block|code|sourcecode)::/
    condition:
        any of them
}

/*
  Text fetched from the network and run without touching the disk:
  IEX (New-Object Net.WebClient).DownloadString(...), iex (iwr ...), irm ... | iex, and the
  downloaded text stored and run on the next statement.
*/
rule KorvanelStarter_PowerShell_Download_Cradle
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell runs code it downloads, without saving it first"
    strings:
        $run_fetched = /\b(iex|invoke-expression)\b[ \t]*[(\$][^\r\n]{0,120}(\.download(string|data)[ \t]*\(|\b(iwr|irm|invoke-webrequest|invoke-restmethod)\b)/ nocase ascii wide
        $fetch_piped = /(\.download(string|data)[ \t]*\(|\b(iwr|irm|invoke-webrequest|invoke-restmethod)\b)[^\r\n]{0,200}\|[ \t]*(iex|invoke-expression)\b/ nocase ascii wide
        $fetch_then_run = /\.download(string|data)[ \t]*\([^\r\n]{0,200}(;|\r?\n)[ \t]*(iex|invoke-expression)\b/ nocase ascii wide
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and not KorvanelStarter_Documentation and
        any of them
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
        $decode = /\[(system\.)?convert\]::frombase64string[ \t]*\(/ nocase ascii wide
        $run1 = /\b(iex|invoke-expression)\b[ \t]*[(\$]/ nocase ascii wide
        $run2 = /\|[ \t]*(iex|invoke-expression)\b/ nocase ascii wide
        $run3 = /\[scriptblock\]::create[ \t]*\(/ nocase ascii wide
        $named1 = "powershell" nocase ascii wide
        $named2 = "pwsh" nocase ascii wide
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and not KorvanelStarter_Documentation and
        $decode and 1 of ($run*) and not any of ($named*)
}

/*
  PowerShell given an encoded command in a form the starter rule's pattern does not take: the
  switch written with an en dash, em dash or horizontal bar (PowerShell takes all three for "-";
  as UTF-8, as the Windows ANSI code page's 0x96 and 0x97, or as UTF-16LE), and the switch and
  its value passed as separate items of a list, as Start-Process -ArgumentList '-enc','...'.
*/
rule KorvanelStarter_Encoded_PowerShell_Variants
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell started with an encoded command in a disguised form"
    strings:
        $named1 = "powershell" nocase ascii wide
        $named2 = "pwsh" nocase ascii wide
        $dash_utf8 = /\xE2\x80[\x93-\x95]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_utf16 = /[\x13-\x15]\x20e\x00(c\x00|n\x00(c\x00(o\x00(d\x00(e\x00(d\x00(c\x00(o\x00(m\x00(m\x00(a\x00(n\x00(d\x00)?)?)?)?)?)?)?)?)?)?)?)?)?([ \t]\x00)+(["']\x00)?([A-Za-z0-9+\/]\x00){40}/ nocase
        // As the code page's single bytes, -e alone is left out: too short a literal to search by.
        $dash_ansi1 = /[\x96\x97]enc(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?[ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_ansi2 = /\x96e[cn][ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase
        $dash_ansi3 = /\x97e[cn][ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase
        $list1 = /[-\/]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?',[ \t]*'[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $list2 = /[-\/]e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?",[ \t]*"[A-Za-z0-9+\/]{40}/ nocase ascii wide
    condition:
        uint32(0) != 0x464C457F and not KorvanelStarter_Documentation and
        1 of ($named*) and 1 of ($dash*, $list*)
}

/*
  A batch file that spells PowerShell's name with cmd's caret escapes (p^o^w^e^r^s^h^e^l^l):
  cmd drops the carets and runs PowerShell, while a search for the name finds nothing. No one
  writes a command name that way but to hide it. One string per place a caret must be, so that
  each holds a literal to search by.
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
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and not KorvanelStarter_Documentation and
        any of them
}

/*
  Windows script hosts told to run script from the network or from their own command line:
  mshta http://... and mshta vbscript:..., rundll32 javascript:...RunHTMLApplication, and
  regsvr32 /i:http... scrobj.dll (a scriptlet registered from an address). Each is a whole
  dropper in one line: the host fetches and runs the script itself.
*/
rule KorvanelStarter_Remote_Script_Host
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Windows script host runs a script from the network or its command line"
    strings:
        $mshta = /\bmshta(\.exe)?["']?[ \t]+["']?(https?:\/\/|\\\\|vbscript:|javascript:)/ nocase ascii wide
        $rundll1 = /\brundll32(\.exe)?["']?[ \t]+["']?javascript:/ nocase ascii wide
        $rundll2 = /\bmshtml(\.dll)?["']?[ \t]*,[ \t]*#?RunHTMLApplication\b/ nocase ascii wide
        $regsvr1 = /\bregsvr32(\.exe)?\b[^\r\n]{0,200}[\/-]i:["']?(https?:\/\/|\\\\)/ nocase ascii wide
        $regsvr2 = /\bregsvr32(\.exe)?\b[^\r\n]{0,200}[ \t"']scrobj(\.dll)?\b/ nocase ascii wide
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and not KorvanelStarter_Documentation and
        any of them
}

/*
  Windows scripts that fetch a file and start it, with the fetchers and starters starter.yar's
  script rule does not know (Start-BitsTransfer, bitsadmin.exe or bitsadmin with more than one
  space or switches before /transfer, certutil with "/" switches or switches before -urlcache,
  Microsoft.XMLHTTP, MSXML2.ServerXMLHTTP, WinHttp.WinHttpRequest, -OutFile, Invoke-Item, & on
  $env:, VBScript's Execute of a response), and the tokens both rules know when they are written
  as UTF-16LE. A fetched file started on the line after its download, as batch files do, counts
  on its own. Files that match only the tokens starter.yar knows, in plain text, are left to it.
*/
rule KorvanelStarter_Windows_Fetch_And_Run
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script downloads a file and starts it"
    strings:
        // Fetchers starter.yar's script rule knows (in plain text).
        $get_known1 = /bitsadmin[ \t]\/transfer/ nocase ascii wide
        $get_known2 = /certutil(\.exe)?[ ]+-urlcache/ nocase ascii wide
        $get_known3 = /invoke-webrequest/ nocase ascii wide
        $get_known4 = /net\.webclient/ nocase ascii wide
        $get_known5 = /msxml2\.xmlhttp/ nocase ascii wide
        $get_known6 = /urldownloadtofile[aw]?[ \t]*(\(|,|[ \t]["'\w])/ nocase ascii wide
        // Fetchers it does not know, and the known ones as UTF-16LE.
        $get_new1 = /bitsadmin(\.exe[ \t]+|[ \t]*\t[ \t]*|[ ]{2,}|[ \t]+-|([ \t]+[\/-][a-z]{1,20}){1,8}[ \t]+)[\/-]?transfer\b/ nocase ascii wide
        $get_new2 = /start-bitstransfer\b/ nocase ascii wide
        $get_new3 = /certutil(\.exe)?([ \t]*\t[ \t]*|[ \t]+\/|[ \t]+[\/-][a-z]{1,20}([ \t]+[\/-][a-z]{1,20}){0,8}[ \t]+[\/-])urlcache\b/ nocase ascii wide
        $get_new4 = /certutil(\.exe)?\b[^\r\n]{0,60}[\/-]verifyctl\b[^\r\n]{0,100}https?:\/\// nocase ascii wide
        $get_new5 = /microsoft\.xmlhttp\b/ nocase ascii wide
        $get_new6 = /msxml2\.serverxmlhttp\b/ nocase ascii wide
        $get_new7 = /winhttp\.winhttprequest\b/ nocase ascii wide
        $get_new8 = /\b(iwr|irm|wget|curl|invoke-webrequest|invoke-restmethod)\b[^\r\n|]{0,200}[ \t]-outf(ile?)?\b/ nocase ascii wide
        $get_new9 = /\.downloadfile(async)?[ \t]*\(/ nocase ascii wide
        $get_wide1 = "bitsadmin /transfer" nocase wide
        $get_wide2 = /certutil(\.exe)? +-urlcache/ nocase wide
        $get_wide3 = "Invoke-WebRequest" nocase wide
        $get_wide4 = "Net.WebClient" nocase wide
        $get_wide5 = "MSXML2.XMLHTTP" nocase wide
        // Starters starter.yar's script rule knows (in plain text).
        $run_known1 = /cmd(\.exe)? \/c/ nocase ascii wide
        $run_known2 = /start-process/ nocase ascii wide
        $run_known3 = /wscript\.shell/ nocase ascii wide
        $run_known4 = /shellexecute(ex)?[aw]?[ \t]*(\(|,|[ \t]["'\w])/ nocase ascii wide
        $run_known5 = /\b(rundll32|regsvr32|mshta)(\.exe)?\b/ nocase ascii wide
        $run_known6 = /(&|\|\||\bstart)[ \t]+("[^"\r\n]{0,200}"[ \t]+)?("[^"\r\n]{0,200}\.(exe|scr|com|pif)"|[^ \t\r\n&|"<>]{0,200}\.(exe|scr|com|pif)\b)/ nocase ascii wide
        // Starters it does not know, and the known ones as UTF-16LE.
        $run_new1 = /invoke-item\b/ nocase ascii wide
        $run_new2 = /&[ \t]*\(?[ \t]*["']?\$env:/ nocase ascii wide
        $run_new3 = /\bexecute(global)?\b[ \t]*\(?[ \t]*[a-z_][a-z0-9_]*\.responsetext\b/ nocase ascii wide
        $run_wide1 = "Start-Process" nocase wide
        $run_wide2 = "WScript.Shell" nocase wide
        $run_wide3 = /cmd(\.exe)? \/c/ nocase wide
        // Counted with the new fetchers only: it is nearly always called through ShellExecute.
        $run_also1 = /shell\.application\b/ nocase ascii wide
        // A download on one line and, on the next, a program started by its path alone.
        $next_line = /\b(certutil|bitsadmin|curl|wget|start-bitstransfer|invoke-webrequest|iwr)(\.exe)?\b[^\r\n]{1,300}\r?\n[ \t]*(call[ \t]+)?("[^"\r\n]{1,200}\.(exe|scr|com|pif|bat|cmd|vbs|js|hta)"|[^ \t\r\n"&|<>]{0,200}[\\%][^ \t\r\n"&|<>]{0,200}\.(exe|scr|com|pif|bat|cmd|vbs|js|hta)|[^ \t\r\n"&|<>\\%]{1,200}\.(exe|scr|com|pif)[ \t]*(\r?\n|$))/ nocase
    condition:
        filesize < 200KB and uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and
        not KorvanelStarter_Documentation and (
            $next_line or
            (1 of ($get_new*, $get_wide*) and 1 of ($run*)) or
            (1 of ($get*) and 1 of ($run_new*, $run_wide*))
        )
}

/*
  Shell one-liners that pipe a download straight into a shell: curl ... | sh,
  wget -qO- ... | bash. Installers do this too, hence Suspicious; but a README or a man page that
  shows such a line is not run. The line counts in a script (a file starting with "#!"), after
  sh -c or bash -c, or on an Exec line of a desktop entry or a systemd unit, and only where the
  download starts the command: at the start of a line or after ; && || or a parenthesis.
*/
rule KorvanelStarter_Fetch_Piped_To_Shell
{
    meta:
        author = "Korvanel"
        severity = "Suspicious"
        description = "Script pipes a download straight into a shell"
    strings:
        $in_script = /(^|\n|;|&&|\|\||\(|\$\()[ \t]*(sudo[ \t]+)?(curl|wget)[ \t][^\r\n|;&]{0,300}https?:\/\/[^\r\n|;&]{0,300}\|[ \t]*(sudo[ \t]+(-[a-z]+[ \t]+)*)?(env[ \t]+)?(\/usr)?(\/bin\/)?(ba|da|z|k)?sh\b/ nocase
        $in_command = /(\b(ba|da|z)?sh[ \t]+-c[ \t]+["']|\bExec(Start(Pre|Post)?)?=[^\r\n]{0,100})[^\r\n]{0,100}\b(curl|wget)[ \t][^\r\n|]{0,300}https?:\/\/[^\r\n|]{0,300}\|[ \t]*(sudo[ \t]+)?(\/usr)?(\/bin\/)?(ba|da|z|k)?sh\b/ nocase
    condition:
        uint32(0) != 0x464C457F and uint16(0) != 0x5A4D and not KorvanelStarter_Documentation and
        (($in_script and uint16(0) == 0x2123) or $in_command)
}
