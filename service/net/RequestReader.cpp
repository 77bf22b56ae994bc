#include "service/net/RequestReader.h"

#include "service/net/GatheredRequest.h"
#include "service/net/RequestScanner.h"

#include "mylib/port.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace {

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

RequestReader::RequestReader(size_t turnBytes) : m_turnBytes(turnBytes) {}

RequestReader::Progress RequestReader::pull(GatheredRequest& request, RequestScanner& scanner) {
    const int fd = request.socket();
    size_t taken = 0;
    bool ended = false;
    int error = 0;
    bool complete = false;
    for (;;) {
        const ssize_t n = mylib::port::receive(fd, m_scratch, sizeof(m_scratch));
        if (n > 0) {
            request.bytes.append(m_scratch, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            // Each read is scanned (the scan only looks at what is new), so
            // that nothing is read past a decision: a caller refused at the
            // end of its header block leaves the rest of its body unread.
            if (scanner.scan(request.bytes) != RequestScanner::NeedMore) {
                complete = true;
                break;
            }
            if (taken >= m_turnBytes) {
                break;
            }
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ended = true;
            error = errno;
        }
        break;
    }
    if (taken > 0) {
        const bool decided = complete || scanner.scan(request.bytes) != RequestScanner::NeedMore;
        if (scanner.takeContinue() && scanner.refusalCode() == 0) {
            // What gSOAP answers to this header; the scanner has renamed it.
            mylib::port::sendSome(fd, kContinue, sizeof(kContinue) - 1,
                                  mylib::port::sendNoSignalFlag());
        }
        if (decided) {
            // The request is what the scanner framed, whatever followed it
            // (one request per connection); a refused one is answered with
            // the refusal's fault.
            request.frame(scanner.begin(), scanner.end(), scanner.plainBody());
            request.caller = scanner.caller();
            if (scanner.refusalCode() != 0) {
                request.refuse(scanner.refusalCode(), scanner.refusalReason());
            }
            return Done;
        }
    }
    if (ended) {
        request.frame(scanner.begin(), std::string::npos);
        request.caller = scanner.caller();
        request.endInput(error);
        return Ended;
    }
    return taken >= m_turnBytes ? Turn : More;
}
