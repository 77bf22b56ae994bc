// The session a connection's gSOAP context serves now, for the hooks gSOAP
// calls with the context alone (the header parse, HEAD and OPTIONS, the send
// of an answer). It is kept with the context as a gSOAP plug-in, so that the
// context's user slot stays its transport's and nothing is kept per thread.
// A session sets it for its life, on the worker that serves it; a copy of the
// context gets a link of its own, empty. It also keeps the memory the
// context's answers are assembled in.
#pragma once

#include <string>

struct soap;
class Session;

class SessionLink {
public:
    // The context's link, made on first use; null when no memory is left.
    static SessionLink* of(struct soap* ctx);
    // The context's link if it has one, else null.
    static SessionLink* find(struct soap* ctx);

    Session* session = nullptr;
    // The answer being written, sent in one piece (see Session::writeAnswer);
    // kept with the context so that its memory serves the next answers.
    std::string answer;
    // Empties answer, and gives its memory back once it has grown large.
    void keepAnswerMemory();
};
