// Reads what a person would see in an X window, for tests:
//   xprobe selection          prints the PRIMARY selection (the text last selected) as UTF-8
//   xprobe pixel <id> <x> <y> prints the colour of one pixel of a window as #rrggbb
//   xprobe time               prints the X server's time now (milliseconds, as events carry it)
//   xprobe activations <s>    prints "ready", then for <s> seconds one line "<window> <source>
//                             <time>" for each request to make a window the active one
//                             (_NET_ACTIVE_WINDOW, as window managers receive it)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int print_selection(Display* display) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "XPROBE_SELECTION", False);
  XConvertSelection(display, XA_PRIMARY, utf8, property, window, CurrentTime);
  XFlush(display);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != SelectionNotify) continue;
      if (event.xselection.property == None) return 1;  // nothing selected
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type,
                         &format, &count, &after, &data);
      if (data) {
        std::fwrite(data, 1, count, stdout);
        XFree(data);
      }
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 1;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

int print_pixel(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 1;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  XColor color{};
  color.pixel = pixel;
  XQueryColor(display, attributes.colormap, &color);
  std::printf("#%02x%02x%02x\n", color.red >> 8, color.green >> 8, color.blue >> 8);
  XDestroyImage(image);
  return 0;
}

// The server stamps a property change with its time; that is how a client learns it.
int print_server_time(Display* display) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  Atom property = XInternAtom(display, "XPROBE_TIME", False);
  XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == PropertyNotify && event.xproperty.atom == property) {
      std::printf("%lu\n", static_cast<unsigned long>(event.xproperty.time));
      return 0;
    }
  }
}

// Such requests are sent to the root window for whoever listens to what happens below it.
int print_activations(Display* display, int seconds) {
  Window root = DefaultRootWindow(display);
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ClientMessage || event.xclient.message_type != active) continue;
      std::printf("%lu %ld %lu\n", static_cast<unsigned long>(event.xclient.window),
                  event.xclient.data.l[0], static_cast<unsigned long>(event.xclient.data.l[1]));
      std::fflush(stdout);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xprobe: no display\n");
    return 1;
  }
  int result = 2;
  if (argc == 2 && std::strcmp(argv[1], "selection") == 0) {
    result = print_selection(display);
  } else if (argc == 5 && std::strcmp(argv[1], "pixel") == 0) {
    result = print_pixel(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)),
                         std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
    result = print_server_time(display);
  } else if (argc == 3 && std::strcmp(argv[1], "activations") == 0) {
    result = print_activations(display, std::atoi(argv[2]));
  } else {
    std::fprintf(stderr,
                 "usage: xprobe selection | xprobe pixel <window id> <x> <y> | xprobe time | "
                 "xprobe activations <seconds>\n");
  }
  XCloseDisplay(display);
  return result;
}
