/* The target of bench/e2e --paced: a one-thread epoll HTTP/1.1 server on 127.0.0.1 that answers
 * every request with an empty 200 on a kept-alive connection and appends one line per request to
 * a file: the X-Sent-Ns header's value and the CLOCK_MONOTONIC time (ns) at which the request's
 * last byte was read. Written in C so that its own wake-ups add little to the latencies measured.
 * Requests carry their body with Content-Length (chunked bodies are not understood: the
 * connection is closed, and the event counts as lost). Prints its port, then runs until SIGTERM
 * or for at most SECONDS.
 *
 *   cc -O2 -o paced_target bench/paced_target.c && ./paced_target OUT_FILE SECONDS
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { BufferSize = 1 << 16, MaxEvents = 64 };

struct Conn {
  int Fd;
  size_t Used;
  char Buffer[BufferSize];
};

static volatile sig_atomic_t stopping;
static void onTerm(int sig) {
  (void)sig;
  stopping = 1;
}

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The value of header NAME in the head [head, end), or NULL; *len gets its length. */
static const char* headerValue(const char* head, const char* end, const char* name, size_t* len) {
  size_t name_len = strlen(name);
  for (const char* line = memchr(head, '\n', (size_t)(end - head)); line && line + 1 < end;) {
    line++;
    const char* eol = memchr(line, '\n', (size_t)(end - line));
    if (!eol) break;
    if ((size_t)(eol - line) > name_len && line[name_len] == ':' &&
        strncasecmp(line, name, name_len) == 0) {
      const char* v = line + name_len + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) v++;
      const char* e = eol;
      while (e > v && (e[-1] == '\r' || e[-1] == ' ')) e--;
      *len = (size_t)(e - v);
      return v;
    }
    line = eol;
  }
  return NULL;
}

/* Answers every complete request in the buffer; 0 to keep the connection, -1 to close it. */
static int serve(struct Conn* c, FILE* out) {
  static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  size_t start = 0;
  for (;;) {
    char* head = c->Buffer + start;
    char* head_end = memmem(head, c->Used - start, "\r\n\r\n", 4);
    if (!head_end) break;
    head_end += 4;
    size_t len = 0;
    const char* v = headerValue(head, head_end, "Transfer-Encoding", &len);
    if (v) return -1;
    unsigned long long body = 0;
    v = headerValue(head, head_end, "Content-Length", &len);
    if (v) body = strtoull(v, NULL, 10);
    if ((size_t)(head_end - head) + body > BufferSize) return -1;
    if ((size_t)(head_end - c->Buffer) + body > c->Used) break;
    long long arrived = nowNs();
    v = headerValue(head, head_end, "X-Sent-Ns", &len);
    fprintf(out, "%.*s %lld\n", v ? (int)len : 1, v ? v : "0", arrived);
    if (write(c->Fd, answer, sizeof answer - 1) != (ssize_t)(sizeof answer - 1)) return -1;
    start = (size_t)(head_end - c->Buffer) + body;
  }
  memmove(c->Buffer, c->Buffer + start, c->Used - start);
  c->Used -= start;
  return c->Used == BufferSize ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: paced_target OUT_FILE SECONDS\n");
    return 2;
  }
  FILE* out = fopen(argv[1], "w");
  if (!out) return perror(argv[1]), 1;
  long long deadline = nowNs() + (long long)(atof(argv[2]) * 1e9);
  signal(SIGTERM, onTerm);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t addr_len = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 1024) != 0 || getsockname(listener, (struct sockaddr*)&addr, &addr_len))
    return perror("listen"), 1;
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event ready[MaxEvents];
  while (!stopping && nowNs() < deadline) {
    int n = epoll_wait(ep, ready, MaxEvents, 200);
    for (int i = 0; i < n; i++) {
      struct Conn* c = ready[i].data.ptr;
      if (!c) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          c = calloc(1, sizeof *c);
          c->Fd = fd;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      ssize_t got = read(c->Fd, c->Buffer + c->Used, BufferSize - c->Used);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got > 0) c->Used += (size_t)got;
      if (got <= 0 || serve(c, out) != 0) {
        close(c->Fd);
        free(c);
      }
    }
    fflush(out);
  }
  fclose(out);
  return 0;
}
