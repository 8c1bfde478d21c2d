#include "sensor_setup/sensor_setup.h"

#include <fmt/format.h>
#include <libusb.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config.h"
#include "core/log.h"

namespace zembra::sensor_setup {
namespace {

// Taken once at load, like every configuration value of the tool.
const std::filesystem::path kConfigDir = std::filesystem::path(config::ZEMBRA_CONFIG_PATH) / "configuration";
const std::filesystem::path kTablePath = kConfigDir / "configuration.ini";

std::string usb_error_text(const char* call, int code) {
  return fmt::format("{} failed: {} ({})", call, libusb_error_name(code), libusb_strerror(code));
}

struct ContextDeleter {
  void operator()(libusb_context* ctx) const { libusb_exit(ctx); }
};
struct ListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string make_uri(const SensorDescriptor& dev) {
  return fmt::format(fmt::runtime(URI_TEMPLATE), dev.bus, dev.address);
}

[[noreturn]] void throw_file_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), fmt::format("{}, path: {}", what, kTablePath.string()));
}

}  // namespace

std::vector<UsbDevice> enumerate_usb() {
  libusb_context* raw_ctx = nullptr;
  if (int rc = libusb_init(&raw_ctx); rc != LIBUSB_SUCCESS) {
    throw UsbError(usb_error_text("libusb_init", rc));
  }
  std::unique_ptr<libusb_context, ContextDeleter> ctx(raw_ctx);

  libusb_device** raw_list = nullptr;
  ssize_t count = libusb_get_device_list(ctx.get(), &raw_list);
  if (count < 0) throw UsbError(usb_error_text("libusb_get_device_list", static_cast<int>(count)));
  std::unique_ptr<libusb_device*, ListDeleter> list(raw_list);

  std::vector<UsbDevice> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* dev = raw_list[i];
    // Served from the descriptor libusb cached at enumeration; opens nothing.
    libusb_device_descriptor desc{};
    if (int rc = libusb_get_device_descriptor(dev, &desc); rc != LIBUSB_SUCCESS) {
      throw UsbError(usb_error_text("libusb_get_device_descriptor", rc));
    }
    devices.push_back({desc.idVendor, desc.idProduct, libusb_get_bus_number(dev), libusb_get_port_number(dev),
                       libusb_get_device_address(dev)});
  }
  return devices;
}

std::vector<SensorDescriptor> get_devs(const UsbEnumerator& enumerate) {
  std::vector<SensorDescriptor> sensors;
  for (const UsbDevice& dev : enumerate()) {
    if (dev.vendor_id == SENSOR_VID && dev.product_id == SENSOR_PID) {
      sensors.push_back({dev.bus, dev.port, dev.address});
    }
  }
  return sensors;
}

std::vector<std::string> generate_uri_by_sequence(const UsbEnumerator& enumerate) {
  std::vector<SensorDescriptor> sensors = get_devs(enumerate);
  if (sensors.size() != NUMBER_OF_DEVS) {
    ZLOG_ERROR("Device number does not enough, number of devices: {}", sensors.size());
    return {};
  }
  std::sort(sensors.begin(), sensors.end());
  std::vector<std::string> uris(NUMBER_OF_DEVS);
  for (std::size_t pos = 0; pos < sensors.size(); ++pos) {
    uris[static_cast<std::size_t>(SORTED_POSITION_TO_INDEX[pos])] = make_uri(sensors[pos]);
  }
  return uris;
}

std::vector<std::string> generate_uri_by_index(const UsbEnumerator& enumerate) {
  std::vector<std::string> uris(BUS_PORT_MAP.size());
  for (const SensorDescriptor& dev : get_devs(enumerate)) {
    for (std::size_t index = 0; index < BUS_PORT_MAP.size(); ++index) {
      if (dev.bus == BUS_PORT_MAP[index].bus && dev.port == BUS_PORT_MAP[index].port) {
        uris[index] = make_uri(dev);
      }
    }
  }
  return uris;
}

bool write_uri_table(const std::vector<std::string>& uris) {
  if (uris.size() != NUMBER_OF_DEVS) {
    ZLOG_ERROR("No enough devices");
    return false;
  }

  std::filesystem::create_directories(kConfigDir);  // throws on failure

  // Rewritten in place: the reader outside takes the file by this path.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(kTablePath.c_str(), "w"));
  if (!file) {
    ZLOG_ERROR("Could not open config file, path: {}", kTablePath.string());
    return false;
  }

  ZLOG_INFO("Generating uris:");
  bool complete = true;
  for (std::size_t index = 0; index < uris.size(); ++index) {
    const std::string& uri = uris[index];
    ZLOG_INFO("{} {}", index, uri);
    if (uri.empty()) {
      ZLOG_ERROR("Could not find URI for device: {}", index);
      complete = false;
      break;
    }
    std::string line = fmt::format("{} {}\n", index, uri);
    if (std::fputs(line.c_str(), file.get()) == EOF) {
      throw_file_error(errno, "Could not write config file");
    }
  }

  // Buffered lines reach the disk here, so a full disk shows up at close.
  std::FILE* raw = file.release();
  errno = 0;
  bool write_failed = std::ferror(raw) != 0;
  if (std::fclose(raw) != 0 || write_failed) {
    throw_file_error(errno != 0 ? errno : EIO, "Could not close config file");
  }
  return complete;
}

bool generate_uri_config(const UsbEnumerator& enumerate) {
  return write_uri_table(generate_uri_by_sequence(enumerate));
}

void setup_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(log::make_formatter("%Y-%m-%d %H:%M:%S,%e %* %v"));
  // Replaces the tree's start-up fallback so no record shows twice.
  log::output()->set_sinks({sink});
  log::set_level(spdlog::level::info);
}

int run(const UsbEnumerator& enumerate) {
  try {
    return generate_uri_config(enumerate) ? EXIT_TABLE_WRITTEN : EXIT_TABLE_NOT_WRITTEN;
  } catch (const std::exception& e) {
    ZLOG_ERROR("Sensor URI table not written: {}", e.what());
  } catch (...) {
    ZLOG_ERROR("Sensor URI table not written: unknown error");
  }
  return EXIT_ERROR;
}

}  // namespace zembra::sensor_setup
