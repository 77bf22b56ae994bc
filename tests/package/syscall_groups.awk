# Reads the output of `systemd-analyze syscall-filter` and prints every system
# call that the groups named in want (space-separated) allow, the groups they
# name expanded: awk -v want="@system-service @default" -f syscall_groups.awk
/^@/ { group = $1; next }
/^ *#/ || NF == 0 { next }
{ members[group] = members[group] " " $1 }
END {
    n = split(want, stack, " ")
    while (n > 0) {
        g = stack[n--]
        if (g in seen) continue
        seen[g] = 1
        m = split(members[g], list, " ")
        for (i = 1; i <= m; i++) {
            if (substr(list[i], 1, 1) == "@") stack[++n] = list[i]
            else print list[i]
        }
    }
}
