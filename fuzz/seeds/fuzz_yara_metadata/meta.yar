rule Seed : tag { meta: severity = "High" description = "d\x41" n = 5 b = true f = -1 condition: true }
private rule Hidden { meta: severity = 3 condition: true }
