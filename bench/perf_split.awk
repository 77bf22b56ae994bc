# Splits the samples of a perf profile of QIR (perf report --stdio
# --no-children --sort dso,sym) into groups, in microseconds of CPU time per
# request:
#
#   perf report ... | awk -v cpu_us=US -f split_report.awk -f perf_split.awk
#
# cpu_us is QIR's CPU time per request over the profiled run (user plus
# system); each group gets its share of the samples of it. Each function keeps
# its own samples (the C library's memset is the C library's, whoever called
# it); the allocator (malloc, free and friends, operator new and delete) and
# the kernel are groups of their own.

function isAllocator(dso, sym) {
    if (dso ~ /^libc\.so/)
        return sym ~ /^(malloc|calloc|realloc|reallocarray|free|cfree|memalign|posix_memalign|aligned_alloc|_int_malloc|_int_free|_int_realloc|_int_memalign|malloc_consolidate|unlink_chunk|tcache_|sysmalloc|__libc_(malloc|calloc|realloc|free|memalign)|arena_|munmap_chunk|systrim)/
    if (dso ~ /^libstdc\+\+/)
        return sym ~ /^operator (new|delete)/
    return 0
}

function group(dso, kernel, sym) {
    if (kernel)
        return "kernel: system calls, TCP, scheduling"
    if (isAllocator(dso, sym))
        return "malloc/free"
    if (dso ~ /^libgsoap/)
        return "gSOAP"
    if (dso ~ /^libc\.so/)
        return "libc: memset, string functions, formatting, system call entries"
    if (dso ~ /^libstdc\+\+/)
        return "C++ library"
    if (dso ~ /^libboost/)
        return "Boost"
    if (dso ~ /^libecho/)
        return "echo plug-in"
    if (dso ~ /^libqirsdk/) {
        if (sym ~ /rapidjson|json_recv|SoapInput|Builder|read_number/)
            return "JSON reader (SDK)"
        if (sym ~ /json_send|write_string|SoapSink/)
            return "JSON writer (SDK)"
        return "JSON values and the rest of the SDK"
    }
    if (dso == "QIR") {
        if (sym ~ /RequestScanner|JsonEndScanner|ConnectionGatherer|GatheredRequest|RequestReader|sameText|isTokenChar/)
            return "request scanner and gatherer (service/net)"
        if (sym ~ /myLog|LogItem|LogLL|pushLogTask/)
            return "logging"
        if (sym ~ /Session|SoapTransport|SessionHost|OriginPolicy|HeaderText|CallRegistry|PlainReceive|AnswerHead/)
            return "sessions and their transport (service/session)"
        if (sym ~ /IOEngine|WorkerPool|ReadyQueue|ServiceHost|StopPolicy/)
            return "engine: workers, queues, stops (service/engine)"
        if (sym ~ /SDKManager|DirectHost|FatalSignalTrail|PluginLogSink/)
            return "plug-in calls (service/plugins)"
        return "QIR, other"
    }
    return "other: " dso
}

# "  12.34%  libc.so.6  [.] memset"
/^ *[0-9.]+%/ {
    pct = $1
    sub(/%/, "", pct)
    dso = $2
    kernel = ($3 == "[k]")
    sym = $0
    sub(/^ *[0-9.]+% +[^ ]+ +\[[^]]*\] +/, "", sym)
    share[group(dso, kernel, sym)] += pct
    if (kernel)
        kernelPct += pct
    else {
        userPct += pct
        if (sym ~ /^0x[0-9a-f]+$/)
            sym = "code without a symbol"  # a stripped library: one entry per library
        if (length(sym) > 90)
            sym = substr(sym, 1, 87) "..."
        userFn[sym " [" dso "]"] += pct
    }
    all += pct
}

END {
    if (all == 0) {
        print "perf_split: no samples" > "/dev/stderr"
        exit 1
    }
    printf "CPU time per request %.1f us: user %.1f us, kernel %.1f us\n\n", cpu_us,
        cpu_us * userPct / all, cpu_us * kernelPct / all
    report(share, 0, "  %6.2f us  %5.1f %%  %s\n", cpu_us / all, all)
    print ""
    print "The 15 costliest functions in user space:"
    report(userFn, 15, "  %6.2f us  %5.1f %%  %s\n", cpu_us / all, all)
}
