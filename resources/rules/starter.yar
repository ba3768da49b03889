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
  after "-" or "/", and its value after spaces or tabs, quoted or not. Linux programs (ELF) are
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
        $enc1 = /-e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $enc2 = /\/e(c|n(c(o(d(e(d(c(o(m(m(a(n(d)?)?)?)?)?)?)?)?)?)?)?)?)?[ \t]+["']?[A-Za-z0-9+\/]{40}/ nocase ascii wide
        $dec1 = "FromBase64String" nocase ascii wide
        $run1 = "Invoke-Expression" nocase ascii wide
        $run2 = /\bIEX\b/ nocase ascii wide
    condition:
        uint32(0) != 0x464C457F and 1 of ($ps*) and (1 of ($enc*) or ($dec1 and 1 of ($run*)))
}

/*
  Batch, VBScript, JScript and shell first stages: a tool that fetches a file from the network
  and, in the same small script, a way to start what was fetched. The two API names count only
  where they are called (an argument or a parenthesis follows), not as words in a list, as a
  syntax highlighter's keyword tables hold them. curl and wget may take options, with or
  without values, before the address; a batch line may start the fetched program after "&",
  "&&" or "||", or through start. Making a file executable counts only where a program is run
  right after it: a build file that fetches config.guess and marks it executable starts nothing.
*/
rule KorvanelStarter_Script_Dropper
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script downloads a file and starts it"
    strings:
        $get1 = "bitsadmin /transfer" nocase
        $get2 = /certutil(\.exe)? +-urlcache/ nocase
        $get3 = "Invoke-WebRequest" nocase
        $get4 = "Net.WebClient" nocase
        $get5 = "MSXML2.XMLHTTP" nocase
        $get6 = /URLDownloadToFile[AW]?[ \t]*(\(|,|[ \t]["'\w])/ nocase
        $get7 = /\b(curl|wget)(\.exe)?([ \t]+--?[a-zA-Z][a-zA-Z-]*([ \t]+("[^"\r\n]*"|[^ \t\r\n"'-][^ \t\r\n]*))?)*[ \t]+["']?https?:\/\// nocase
        $run1 = /cmd(\.exe)? \/c/ nocase
        $run2 = "Start-Process" nocase
        $run3 = "WScript.Shell" nocase
        $run4 = /ShellExecute(Ex)?[AW]?[ \t]*(\(|,|[ \t]["'\w])/ nocase
        $run5 = /\b(rundll32|regsvr32|mshta)(\.exe)?\b/ nocase
        $run6 = /chmod +\+x +[^\r\n;&|]+(\r?\n|&&|;)[ \t]*(\.?\/|nohup +|(ba)?sh +)/
        $run7 = /(&|\|\||\bstart)[ \t]+("[^"\r\n]*"[ \t]+)?("[^"\r\n]*\.(exe|scr|com|pif)"|[^ \t\r\n&|"<>]*\.(exe|scr|com|pif)\b)/ nocase
    condition:
        filesize < 200KB and uint16(0) != 0x5A4D and uint32(0) != 0x464C457F and
        1 of ($get*) and 1 of ($run*)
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
        $open1 = "AutoOpen"
        $open2 = "Auto_Open"
        $open3 = "Document_Open"
        $open4 = "Workbook_Open"
        $act1 = "WScript.Shell" nocase
        $act2 = /\bShell *\(/
        $act3 = "CreateObject"
        $act4 = "MSXML2.XMLHTTP" nocase
        $act5 = "ADODB.Stream" nocase
        $act6 = "URLDownloadToFile" nocase
        $act7 = "powershell" nocase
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
        $walk1 = "FindFirstFileW" ascii wide
        $walk2 = "FindNextFileW" ascii wide
        $walk3 = "GetLogicalDriveStringsW" ascii wide
        $enc1 = "CryptEncrypt" ascii wide
        $enc2 = "BCryptEncrypt" ascii wide
        $enc3 = "CryptAcquireContext" ascii wide
        $note1 = "your files have been encrypted" nocase ascii wide
        $note2 = "HOW_TO_DECRYPT" nocase ascii wide
        $note3 = "bitcoin" nocase ascii wide
        $note4 = ".onion" nocase ascii wide
    condition:
        2 of ($walk*) and 1 of ($enc*) and 1 of ($note*)
}
