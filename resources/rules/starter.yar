/*
  Korvanel's starter rule set, compiled at start-up in place of the engine's built-in rules.

  Every rule names its severity (Test, Suspicious, High or Critical) and a description in its
  metadata; both are shown with a match. Add rule files of your own beside this one (any file
  ending in .yar or .yara); rule names must differ across all files of the folder.
*/

/*
  PowerShell given a base64 command on its command line, or decoding base64 and running the
  result in place. Droppers use both to hide their second stage from a reader of the script.
  PowerShell takes -EncodedCommand as any prefix that names it alone (-e, -ec, -en, -enc, ...),
  after "-" or "/", and its value after spaces or tabs (or the no-break and other Unicode
  spaces it also takes), quoted or not. Linux programs (ELF) are
  left out: the symbol tables of large ones hold the same words.
*/
rule KorvanelStarter_Encoded_PowerShell
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell started with an encoded or decoded-in-place command"
    strings:
        $ps1 = "powershell" nocase ascii wide
        $ps2 = "pwsh" nocase ascii wide
        $enc1 = /-e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $enc2 = /\/e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[\t \x80-\x8b\xa0\xc2\xe2\xe3]{1,24}["']?[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $dec1 = /from[b]ase64string/ nocase ascii wide
        $run1 = /invoke-e[x]pression/ nocase ascii wide
        $run2 = /\bIEX\b/ nocase ascii wide
    condition:
        uint32(0) != 0x464C457F and 1 of ($ps*) and (1 of ($enc*) or ($dec1 and 1 of ($run*)))
}

/*
  Batch, VBScript, JScript and shell first stages: a tool that fetches a file from the network
  and, in the same small script, a way to start what was fetched. The two API names count only
  where they are called (an argument or a parenthesis follows), not as words in a list, as a
  syntax highlighter's keyword tables hold them. curl and wget count when an option or an
  address follows; a batch line may start the fetched program after "&", "&&" or "||", or
  through start. Making a file executable counts only where a program is run right after it: a
  build file that fetches config.guess and marks it executable starts nothing. The words are
  written so that this file's own text does not hold them, and every repeat is bounded.
  No size bound: past 200 KB, where long texts (word lists, editor plugins) name a fetcher, a
  script host and "& name.com" far apart, the starter must be the line that makes a file
  executable and runs it, which no such text holds; the Windows forms of long files are
  droppers.yar's.
*/
rule KorvanelStarter_Script_Dropper
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script downloads a file and starts it"
    strings:
        $get1 = /bitsadmin \/transfer/ nocase
        $get2 = /certutil(\.exe)? {1,8}-urlcache/ nocase
        $get3 = /invoke-web[r]equest/ nocase
        $get4 = /net\.webclient/ nocase
        $get5 = /(["']|-com(object)?[ \t]{1,4})msxml2\.xmlhttp/ nocase
        $get6 = /URLDownloadToFile[AW]?[ \t]{0,8}(\(|,|[ \t]["'\w])/ nocase
        $get7 = /\b(curl|wget)(\.exe)?[ \t]{1,8}(-|["']?https?:\/\/)/ nocase
        $run1 = /cmd(\.exe)? \/c/ nocase
        $run2 = /start-pro[c]ess/ nocase
        $run3 = /(["']|-com(object)?[ \t]{1,4})wscript\.shell/ nocase
        $run4 = /ShellExecute(Ex)?[AW]?[ \t]{0,8}(\(|,|[ \t]["'\w])/ nocase
        $run5 = /\b(rundll32|regsvr32|mshta)(\.exe)?\b/ nocase
        $run6 = /chmod[ \t]{1,4}(\+x|[0-7]?[0-7][157][157])[ \t]{1,4}[^ \t\r\n;&|]{1,64}[ \t]{0,4}(\r?\n|&&|;)[ \t]{0,8}(\.?\/|nohup[ \t]|(ba)?sh[ \t])/
        // A program started after "start" (the search looks for the word: the extensions are in
        // brackets so that it is not ".exe", common in text) or after & or ||.
        $run7 = /\bstart[ \t]{1,8}("[^"\r\n]{0,32}"[ \t]{1,8})?("([a-zA-Z]:)?[^".:\r\n]{0,64}\.(e[x]e|s[c]r|c[o]m|p[i]f)"|[^ \t\r\n&|"<>.]{0,64}\.(e[x]e|s[c]r|c[o]m|p[i]f)\b)/ nocase
        $run8 = /(&|\|\|)[ \t]{1,8}"?[^ \t\r\n&|"<>.]{1,64}(\.exe|\.scr|\.com|\.pif)\b/ nocase
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and
        1 of ($get*) and ((filesize < 200KB and 1 of ($run*)) or $run6)
}

/*
  Office documents whose VBA macros run by themselves when the document opens and reach for a
  shell, the network or a stream writer. Program files (MZ and ELF) are left out: their debug
  symbols can hold the same words. The event names and the calls are matched as VBA spells
  them, so that JavaScript's autoOpen, createObject and createShell( (a browser's own files
  hold all three) do not count.
*/
rule KorvanelStarter_Office_Macro_Dropper
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Office macro that runs on open and launches or downloads something"
    strings:
        $open1 = /Auto[O]pen/
        $open2 = /Auto_[O]pen/
        $open3 = /Document_[O]pen/
        $open4 = /Workbook_[O]pen/
        $act1 = /wscript\.shell/ nocase
        $act2 = /\bShell {0,8}\(/
        $act3 = /Create[O]bject/
        $act4 = /msxml2\.xmlhttp/ nocase
        $act5 = /adodb\.stream/ nocase
        $act6 = /urldownload[t]ofile/ nocase
        $act7 = /power[s]hell/ nocase
    condition:
        uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and 1 of ($open*) and 2 of ($act*)
}

/*
  Program files (MZ header) that carry the section names or stub markers common packers leave
  behind. Packing alone is not malice, hence Suspicious; the PE heuristic weighs the rest.
*/
rule KorvanelStarter_Packed_PE
{
    meta:
        author = "Korvanel"
        severity = "Suspicious"
        description = "Program file packed with a common packer"
    strings:
        $upx0 = "UPX0"
        $upx1 = "UPX1"
        $upx2 = "UPX!"
        $mpress = ".MPRESS1"
        $aspack = ".aspack" nocase
        $petite = ".petite" nocase
        $themida = ".themida" nocase
        $pec = "PEC2TO"
    condition:
        uint16(0) == 0x5A4D and 1 of them
}

/*
  Programs that walk the drives, encrypt and carry a ransom note: the three together.
*/
rule KorvanelStarter_Ransomware_Note
{
    meta:
        author = "Korvanel"
        severity = "Critical"
        description = "Program enumerates files, encrypts and carries a ransom note"
    strings:
        $walk1 = /Find[F]irstFileW/ ascii wide
        $walk2 = /Find[N]extFileW/ ascii wide
        $walk3 = /GetLogical[D]riveStringsW/ ascii wide
        $enc1 = /Crypt[E]ncrypt/ ascii wide
        $enc2 = /BCrypt[E]ncrypt/ ascii wide
        $enc3 = /Crypt[A]cquireContext/ ascii wide
        $note1 = /your files have been [e]ncrypted/ nocase ascii wide
        $note2 = /how_to_[d]ecrypt/ nocase ascii wide
        $note3 = /bit[c]oin/ nocase ascii wide
        $note4 = /\.on[i]on/ nocase ascii wide
    condition:
        2 of ($walk*) and 1 of ($enc*) and 1 of ($note*)
}
