# The table that callgrind_split.awk and perf_split.awk print, loaded beside
# either (awk -f split_report.awk -f ...).

# Prints the positive entries of a, the largest first (at most limit of them,
# 0: all), each as fmt with its value times scale, its share of total in %,
# and its name.
function report(a, limit, fmt, scale, total,    k, n, i, j, keys, t) {
    n = 0
    for (k in a)
        if (a[k] > 0)
            keys[++n] = k
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[keys[j - 1]] < a[keys[j]]; j--) {
            t = keys[j]
            keys[j] = keys[j - 1]
            keys[j - 1] = t
        }
    if (limit > 0 && n > limit)
        n = limit
    for (i = 1; i <= n; i++)
        printf fmt, a[keys[i]] * scale, 100 * a[keys[i]] / total, keys[i]
}
