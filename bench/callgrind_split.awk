# Splits a callgrind profile of QIR (instructions, the Ir event) into groups
# of libraries and functions, per request:
#
#   awk -v requests=N -f split_report.awk -f callgrind_split.awk callgrind.out.1
#
# Two views. "Own code": every function of QIR, its SDK, gSOAP, Boost and the
# plug-in is charged its own instructions plus those of the C and C++ library
# functions it calls (memset, strlen, printf, string appends: the work done on
# its behalf), except the allocator's, which form a group of their own
# ("malloc/free": malloc, free and friends, operator new and delete). Library
# functions that call back into such code (thread starts) are not charged to
# their callers; their own instructions stay in "C/C++ library, not charged".
# "By library": each object's own instructions alone, the allocator apart.
#
# Groups are found by the object a function is in and by the source file it is
# defined in (the service's folders, the SDK's reader and writer).

# A compressed name: "(id) text" defines id, "(id)" refers to it.
function name(kind, text,    id, rest) {
    if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        rest = substr(text, RLENGTH + 1)
        sub(/^ /, "", rest)
        if (rest != "")
            names[kind, id] = rest
        return names[kind, id]
    }
    return text
}

function isHelper(obj) {
    return obj ~ /\/(libc|libm|libgcc_s|libstdc\+\+)\.so|\/ld-linux/
}

function isAllocator(obj, fn) {
    if (obj ~ /\/libc\.so/)
        return fn ~ /^(malloc|calloc|realloc|reallocarray|free|cfree|memalign|posix_memalign|aligned_alloc|_int_malloc|_int_free|_int_realloc|_int_memalign|malloc_consolidate|unlink_chunk|tcache_|sysmalloc|__libc_(malloc|calloc|realloc|free|memalign)|arena_|alloc_perturb|mremap_chunk|munmap_chunk|systrim|__default_morecore|__brk|__sbrk|brk|sbrk)/
    if (obj ~ /\/libstdc\+\+\.so/)
        return fn ~ /^operator (new|delete)/
    return 0
}

# The group of a function of our own code (or gSOAP's, Boost's, the plug-in's).
function ownGroup(obj, file, fn) {
    if (obj ~ /libgsoap/)
        return "gSOAP"
    if (obj ~ /libboost/ || file ~ /\/boost\//)
        return "Boost (threads, Asio timers and reactor)"
    if (obj ~ /libecho/)
        return "echo plug-in"
    if (obj ~ /libqirsdk/) {
        if (file ~ /json_reader|\/rapidjson\//)
            return "JSON reader (SDK)"
        if (file ~ /json_writer/)
            return "JSON writer (SDK)"
        if (file ~ /sdk\/src\/log/)
            return "logging"
        return "JSON values and the rest of the SDK"
    }
    if (file ~ /\/service\/net\//)
        return "request scanner and gatherer (service/net)"
    if (file ~ /\/service\/session\//)
        return "sessions and their transport (service/session)"
    if (file ~ /\/service\/engine\//)
        return "engine: workers, queues, stops (service/engine)"
    if (file ~ /\/mylib\/(myLog|myFormat)/ || fn ~ /^(myLogManager|mylib::myLogFile)/)
        return "logging"
    if (file ~ /\/service\/plugins\//)
        return "plug-in calls (service/plugins)"
    if (file ~ /\/mylib\//)
        return "mylib: locks, platform layer"
    if (file ~ /\/c\+\+\//)
        return "C++ library templates compiled into QIR"
    return "QIR, other"
}

/^ob=/ { ob = name("ob", substr($0, 4)); next }
/^fl=/ { fl = name("fl", substr($0, 4)); next }
/^(fi|fe)=/ { name("fl", substr($0, 4)); next }
/^fn=/ {
    fn = name("fn", substr($0, 4))
    cur = ob SUBSEP fn
    obOf[cur] = ob
    fnOf[cur] = fn
    if (!(cur in fileOf))
        fileOf[cur] = fl
    cob = ob
    next
}
/^cob=/ { cob = name("ob", substr($0, 5)); next }
/^(cfi|cfl)=/ { name("fl", substr($0, 5)); next }
/^cfn=/ {
    callee = cob SUBSEP name("fn", substr($0, 5))
    next
}
/^calls=/ { inCall = 1; next }
/^[0-9+*-]/ {
    if (inCall) {
        # The inclusive cost of the call just named.
        edge[cur, callee] += $2
        inCall = 0
        cob = ob
        next
    }
    self[cur] += $2
    total += $2
    next
}

END {
    if (total == 0 || requests <= 0) {
        print "callgrind_split: no costs, or no request count" > "/dev/stderr"
        exit 1
    }
    # Split the edges by their ends.
    for (k in edge) {
        split(k, p, SUBSEP)
        from = p[1] SUBSEP p[2]
        to = p[3] SUBSEP p[4]
        fromOb = p[1]
        toOb = p[3]
        if (isHelper(fromOb) && !isHelper(toOb))
            callsBack[from] = 1
        if (isHelper(fromOb) && isHelper(toOb) && !isAllocator(toOb, p[4]))
            helperCalls[from] = helperCalls[from] SUBSEP to
        if (isHelper(fromOb))
            helperOut[from] += edge[k]
    }
    # The allocator's share of each library function's inclusive cost, through
    # the library functions it calls (std::string's append reaches malloc
    # through _M_create and operator new).
    for (f in self)
        if (isHelper(obOf[f]) && !isAllocator(obOf[f], fnOf[f]))
            incl[f] = self[f] + helperOut[f]
    for (round = 0; round < 20; round++) {
        for (f in incl)
            allocIn[f] = 0
        for (k in edge) {
            split(k, p, SUBSEP)
            from = p[1] SUBSEP p[2]
            to = p[3] SUBSEP p[4]
            if (!(from in incl))
                continue
            if (isAllocator(p[3], p[4]))
                allocIn[from] += edge[k]
            else if (to in incl && incl[to] > 0)
                allocIn[from] += edge[k] * allocShare[to]
        }
        for (f in incl)
            allocShare[f] = (incl[f] > 0 ? allocIn[f] / incl[f] : 0)
    }
    # A library function that leads, through library functions only, to one
    # that calls back is not charged to its callers either.
    do {
        changed = 0
        for (f in helperCalls) {
            if (f in callsBack)
                continue
            n = split(substr(helperCalls[f], 2), list, SUBSEP)
            for (i = 1; i + 1 <= n; i += 2) {
                if ((list[i] SUBSEP list[i + 1]) in callsBack) {
                    callsBack[f] = 1
                    changed = 1
                    break
                }
            }
        }
    } while (changed)

    for (f in self) {
        if (isAllocator(obOf[f], fnOf[f])) {
            own["malloc/free"] += self[f]
            lib["malloc/free"] += self[f]
            continue
        }
        if (isHelper(obOf[f])) {
            o = obOf[f]
            sub(/.*\//, "", o)
            sub(/\.so.*/, "", o)
            lib[o " (C/C++ library), without the allocator"] += self[f]
        } else {
            own[ownGroup(obOf[f], fileOf[f], fnOf[f])] += self[f]
            ownFn[f] += self[f]
            o = obOf[f]
            sub(/.*\//, "", o)
            lib[o == "???" ? "unknown object (the vDSO)" : o] += self[f]
        }
    }
    # Library calls charged to the own code that made them, without what the
    # allocator did inside them.
    charged = 0
    for (k in edge) {
        split(k, p, SUBSEP)
        from = p[1] SUBSEP p[2]
        to = p[3] SUBSEP p[4]
        if (isHelper(p[1]) || !isHelper(p[3]) || isAllocator(p[3], p[4]) || (to in callsBack))
            continue
        share = (to in allocShare ? allocShare[to] : 0)
        if (share > 1)
            share = 1
        c = edge[k] * (1 - share)
        own[ownGroup(p[1], fileOf[from], p[2])] += c
        ownFn[from] += c
        charged += c
    }
    helperSelf = 0
    for (f in self)
        if (isHelper(obOf[f]) && !isAllocator(obOf[f], fnOf[f]))
            helperSelf += self[f]
    rest = helperSelf - charged
    if (rest < 0)
        rest = 0
    own["C/C++ library, not charged to a caller"] += rest

    printf "%d instructions in %d requests: %.0f per request\n\n", total, requests, total / requests
    print "Own code, with the C/C++ library calls it makes (instructions per request, share):"
    report(own, 0, "  %10.0f  %5.1f %%  %s\n", 1 / requests, total)
    print ""
    print "By library, each one's own instructions:"
    report(lib, 0, "  %10.0f  %5.1f %%  %s\n", 1 / requests, total)
    print ""
    print "The 15 costliest functions of the own code, with the library calls they make:"
    for (f in ownFn) {
        o = obOf[f]
        sub(/.*\//, "", o)
        n = fnOf[f]
        if (length(n) > 90)
            n = substr(n, 1, 87) "..."
        top[n " [" o "]"] += ownFn[f]
    }
    report(top, 15, "  %10.0f  %5.1f %%  %s\n", 1 / requests, total)
}
