// Confirms the equipment records: a cell of every device kind (a vehicle of
// each drive among them) and of every sensor, camera and lidar kind round
// trips through the model, every writer and both read paths byte for byte;
// the refusal texts of the records, without position on the buffered path
// (the studio) and with the union's closing position in the project file;
// the writers' omissions; the conversions' normalising, drive choice,
// station gears and refusals of numbers the scene must not store; and the
// schema definitions whose layout is easiest to get wrong.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"
#include "zorvane_scene/wire/cell_messages.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_scene/wire/server_message.hpp"

using namespace zorvane_scene::wire;
namespace json = zorvane_base::json;
namespace seq = zorvane_scene::seq;
using zorvane_base::Pose;
using wire_test::run_cases;

namespace wire_equipment_test_file {
namespace {

// Non-finite inputs for the refusal cases. Conversions answer with "must be finite, got NaN", "got
// inf" or "got -inf", except inside quaternions, where a NaN is replaced by the identity instead
// of refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using K = seq::DeviceKind;

// Quaternions and axes of exactly unit length, so normalising on the way in
// changes no bit and a cell survives model -> record -> model unchanged.
Pose at(double x, double y, double z, std::array<double, 4> q = {0, 0, 0, 1}) {
  // The quaternion is in x, y, z, w order, so the default {0, 0, 0, 1} is the identity; quat_xyzw
  // reads it back in the same order, as the normalising checks further down show.
  return Pose::from_xyz_quat({x, y, z}, q);
}

// Every vehicle built here shares speed 1.2, turn speed 0.8 and start "home", so only the drive
// differs between them. That is why the kind_text expectations in the round-trip test all open
// with the same three keys.
seq::Device vehicle(std::string name, seq::Drive::Variant drive) {
  K::Vehicle v;
  // The last height, 1e-7, checks that the writer keeps a small number in exponent form. The
  // round-trip test finds it written as 1e-7, while whole numbers such as 4 gain ".0".
  v.path.waypoints = {{0, 0, 0}, {4, 0, 0.25}, {4, 3, 0.25}, {0, 3, 1e-7}};
  // "home" appears twice, at indices 0 and 3, and the middle name holds a non-ASCII letter and a
  // tab. One path therefore exercises both the duplicate-name rule for arrival gears and the
  // escaping of station names through every writer.
  v.path.stations = {{"home", 0}, {"dock é\t", 2}, {"home", 3}};
  v.path.ring = false;
  v.body = {name + "_body"};
  v.speed = 1.2;
  v.turn_speed = 0.8;
  v.start = "home";
  // The drive is moved into the vehicle's drive wrapper; the caller's variant decides which drive
  // options the writer emits.
  v.drive.value = std::move(drive);
  return seq::Device{std::move(name), K{std::move(v)}};
}

// A line with every device kind and a vehicle of each drive.
std::vector<seq::Device> cell_devices() {
  std::vector<seq::Device> d;
  // The last velocity component is negative zero. The round-trip test requires it written as -0.0,
  // so its sign must survive the model and the writer.
  d.push_back({"infeed", K{K::Conveyor{at(1.5, -0.25, 0.4), {2, 0.6, 0.2}, {0.3, 0, -0.0}, true}}});
  d.push_back({"door", K{K::LinearAxis{{"door_leaf", "door_frame"}, {0, 0, 1}, 0.2, 0, {0, 0.76},
                                       {{"closed", 0}, {"open", 0.76}}}}});
  // An axis with no objects, no stops, a speed of 1e16 and a negative position. The writer gives
  // the speed as 1e+16 and still writes the empty stops list as [] rather than leaving it out.
  d.push_back({"gate", K{K::LinearAxis{{}, {1, 0, 0}, 1e16, -0.5, {-1, 1}, {}}}});
  // Both quaternions have unit length: {0, 0, 1, 0} and the four-halves one. The normalising on
  // the way in therefore leaves them bit for bit and the source round-trips unchanged.
  d.push_back({"feeder", K{K::Source{{"pallet_1", "pallet_2"}, at(-1, 0, 0.1, {0, 0, 1, 0}), {0, 0.5, 0},
                                     at(0, 0, 0.45, {0.5, 0.5, 0.5, 0.5}), 12.5, false}}});
  // The sink's source is a plain string naming the feeder above. Its quaternion {1, 0, 0, 0} is
  // again of unit length.
  d.push_back({"outfeed", K{K::Sink{at(6, 0, 0.4, {1, 0, 0, 0}), {0.5, 0.5, 0.5}, "feeder"}}});
  // The differential fields in the order the writer shows them: allow_reverse true, max_grade 0.1,
  // reverse_speed 0.4 and a preferred Reverse gear. All four differ from the defaults, so every
  // one is written for the agv.
  auto agv = vehicle("agv", seq::Drive::Differential{true, 0.1, 0.4, seq::Gear::Reverse});
  auto& v = std::get<K::Vehicle>(agv.kind.value);
  // The arrival list is keyed by station name, not by index. One "home" entry therefore stands for
  // both "home" stations of the path, and the middle station takes Reverse.
  v.path.arrive = {{"dock é\t", seq::Gear::Reverse}, {"home", seq::Gear::Forward}};
  // Two wheels, each given as object, radius, axis, pivot and lateral ratio. The ratios -1 and 0
  // are the mecanum and ordinary cases that the wheel schema's description names.
  v.wheels = {{"wheel_l", 0.1, {0, 1, 0}, {0.2, 0.25, 0}, -1}, {"wheel_r", 0.1, {0, -1, 0}, {0.2, -0.25, 0}, 0}};
  // The tray is written after the drive options and closes the agv's record in the expected text.
  v.tray = seq::Tray{at(0, 0, 0.35), {0.8, 0.6, 0.05}};
  d.push_back(std::move(agv));
  // A steered drive that states only its turn radius. allow_reverse false, no grade and the
  // Forward gear are all defaults, so the writer leaves them out and the tug's record ends with
  // "turn_radius":1.5.
  auto tug = vehicle("tug", seq::Drive::Steered{false, std::nullopt, seq::Gear::Forward, 1.5});
  // The tug's path is a ring, so a ring path also round-trips, while every other vehicle keeps the
  // non-ring path of the builder.
  std::get<K::Vehicle>(tug.kind.value).path.ring = true;
  d.push_back(std::move(tug));
  // A holonomic drive with no grade is written as "holonomic":true and nothing more.
  d.push_back(vehicle("omni", seq::Drive::Holonomic{std::nullopt}));
  // Climb 0.5, descent 0.3 and a fixed yaw of 1e-7, written as an "aerial" object whose yaw keeps
  // its exponent form.
  d.push_back(vehicle("drone", seq::Drive::Aerial{0.5, 0.3, 1e-7}));
  // The lift names its car object, stands on the floor, moves along z at 0.25 and starts at
  // "ground", one of its two named stops.
  d.push_back({"elevator", K{K::Lift{{"car"}, at(2, 2, 0), {1.2, 1.2, 2}, {0, 0, 1}, 0.25,
                                     {{"ground", 0}, {"mezzanine", 3.5}}, "ground"}}});
  // The order is relied on. Records are indexed later as 0 infeed, 2 gate, 5 agv, 6 tug, 7 omni
  // and 8 drone, and the strict-writer test changes device 5.
  return d;
}

// Each sensor is a name, a kind, a watch set and an optional mount. The list covers the four kinds
// and every watch case, including a zero-size zone, an empty objects list, a repeated object name
// and a repeated group entry. All of these must come back unchanged, not deduplicated.
std::vector<seq::Sensor> cell_sensors() {
  using S = seq::SensorKind;
  using W = seq::SensorWatch;
  return {
      {"part_present", {S::Zone{at(1.5, 0, 0.5), {0.3, 0.3, 0.2}}}, {W::Objects{{"pallet_1", "pallet_1"}}}, {}},
      {"nothing_watched", {S::Zone{at(0, 0, 0), {0, 0, 0}}}, {W::Objects{}}, {}},
      {"light_curtain", {S::Beam{{0, -1, 0.5}, {0, 1, 0.5}, 0.005}}, {W::All{}}, {}},
      {"cam_check", {S::Vision{"overhead", std::array<double, 2>{0.3, 2.5}, true}}, {W::Robots{}}, "agv"},
      {"cam_any", {S::Vision{"wrist", std::nullopt, false}}, {W::AllObjects{}}, {}},
      {"scanner_warn", {S::Field{"front", 2.0, std::array<double, 2>{-45, 45}, true}},
       {W::Groups{{{"arm", "left"}, {"arm", "left"}}}}, "agv"},
      {"scanner_stop", {S::Field{"front", std::nullopt, std::nullopt, false}}, {W::Robot{}}, {}},
  };
}

// Each camera is a name, body visibility, mount, pose, field of view in degrees, resolution, near
// and far. The wrist camera's width is the largest u32; the camera refusals probe the other side
// of that edge with 4294967296.
std::vector<seq::Camera> cell_cameras() {
  return {
      {"overhead", true, {seq::Mount::World{}}, at(0, 0, 3, {1, 0, 0, 0}), 60, {640, 480}, 0.05, 10},
      {"wrist", false, {seq::Mount::Link{"arm", "tool0"}}, at(0, 0, 0.05), 87.5, {4294967295u, 1}, 0.01, 2},
      {"agv_cam", true, {seq::Mount::Vehicle{"agv"}}, at(0.4, 0, 0.6), 90, {1920, 1080}, 0.1, 50},
  };
}

// Lidars add a range pair, an angular resolution, a channel count and a vertical field of view.
// top3d's 16 channels and 30 degrees differ from the defaults 1 and 0 that the lidar writer shows
// for an unstated record.
std::vector<seq::Lidar> cell_lidars() {
  return {
      {"front", true, {seq::Mount::Vehicle{"agv"}}, at(0.45, 0, 0.2), 270, {0.05, 25}, 0.25, 1, 0},
      {"top3d", false, {seq::Mount::World{}}, at(0, 0, 4), 360, {0.3, 120}, 0.1, 16, 30},
      {"wrist_scan", true, {seq::Mount::Link{"arm", "tool0"}}, at(0, 0, 0), 90, {0.01, 1}, 1, 1, 0},
  };
}

// A record's texts survive both read paths and every writer, byte for
// byte, and the model conversion gives back the same record.
template <class Msg, class FromMsg, class ToMsg>
void round_trip(const Msg& m, FromMsg from_msg, ToMsg to_msg) {
  // The writer and reader checks run first, on the record alone; the model leg follows.
  wire_test::survives_writers(m);
  auto model = from_msg(m);
  // ASSERT stops the helper on a refused conversion, so the comparison below never dereferences an
  // empty result.
  ASSERT_TRUE(model) << model.error().message();
  // Compact texts are compared rather than the records themselves. A difference in any value, in
  // an omitted option or in key order therefore fails.
  EXPECT_EQ(json::to_compact(to_msg(*model)), json::to_compact(m));
}

// Both read paths: the text path with its position, the buffered one
// without.
template <class T>
std::string text_read(std::string_view doc) {
  // On the text path a refusal ends in "at line L column C". This returns that full message, or
  // "ok" when the document reads.
  auto r = json::from_text<T>(doc);
  return r ? "ok" : r.error().message();
}

// A schema value's compact text with every object's keys in byte order.
std::string sorted(const json::Value& v) {
  // definitions() is held by const reference, so the keys are sorted on a copy. Arrays such as
  // "required" keep their order, which the required-field checks depend on.
  json::Value copy = v;
  json::sort_keys(copy);
  return json::to_compact(copy);
}

// An identity pose at height 0.5, reused in many documents. Writers expand it to [0.0,0.0,0.5] and
// [0.0,0.0,0.0,1.0].
const std::string kPose = R"({"position":[0,0,0.5],"quaternion":[0,0,0,1]})";
const char* kDeviceTags = "one of `conveyor`, `linear_axis`, `source`, `sink`, `vehicle`, `lift`";

// Wraps a kind's text as the kind of a device named "d", so each case varies only the kind.
std::string device_with(const std::string& kind) { return R"({"name":"d","kind":)" + kind + "}"; }
// A vehicle with the keys it needs beyond its tag. extra is spliced after "start":"s", so it must
// begin with a comma. The default path is empty and not a ring.
std::string vehicle_with(const std::string& extra, const std::string& path = R"({"waypoints":[],"stations":[],"ring":false})") {
  return device_with(R"({"kind":"vehicle","path":)" + path + R"(,"body":[],"speed":1,"turn_speed":1,"start":"s")" +
                     extra + "}");
}
// A conveyor lacking "running"; each use supplies it, or a bad value for it, through extra with a
// leading comma.
std::string conveyor_with(const std::string& extra) {
  return device_with(R"({"kind":"conveyor","zone_pose":)" + kPose + R"(,"zone_size":[1,1,1],"velocity":[0,0,0])" +
                     extra + "}");
}
// A complete lift except its stops, so the stop refusals can be written as the bare stops array.
std::string lift_with(const std::string& stops) {
  return device_with(R"({"kind":"lift","car":[],"zone_pose":)" + kPose +
                     R"(,"zone_size":[1,1,1],"axis":[0,0,1],"speed":1,"stops":)" + stops + R"(,"start":"g"})");
}

}  // namespace

TEST(DeviceMsg, EveryKindRoundTripsThroughModelWritersAndBothPathsByteForByte) {
  const auto devices = cell_devices();
  std::vector<DeviceMsg> records;
  // SCOPED_TRACE labels any failure with the device name. Each record is also kept for the list
  // check and for the option texts below.
  for (const seq::Device& d : devices) {
    SCOPED_TRACE(d.name);
    records.push_back(device_msg(d));
    round_trip(records.back(), device_from_msg, device_msg);
  }
  // The whole list, as the project file and the studio message hold it.
  const std::string list = json::to_pretty(records);
  // The pretty list is read back and written again. Equality shows that a whole list, not only
  // single records, passes the reader and writer without a changed byte.
  EXPECT_EQ(json::to_pretty(wire_test::read_ok<std::vector<DeviceMsg>>(list, false)), list);
  // The options of each drive, as its writer leaves them out.
  auto kind_text = [&](std::size_t i) {
    const std::string s = json::to_compact(records[i].kind);
    return s.substr(s.find(R"("speed")"));
  };
  // The agv's options come out in the order allow_reverse, max_grade, reverse_speed, prefer, and
  // then the tray with its pose and size.
  EXPECT_EQ(kind_text(5),
            R"("speed":1.2,"turn_speed":0.8,"start":"home","allow_reverse":true,"max_grade":0.1,"reverse_speed":0.4,)"
            R"("prefer":"reverse","tray":{"pose":{"position":[0.0,0.0,0.35],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("size":[0.8,0.6,0.05]}})");
  // The tug shows only its turn radius. The Forward gear and the false flag stay unwritten.
  EXPECT_EQ(kind_text(6), R"("speed":1.2,"turn_speed":0.8,"start":"home","turn_radius":1.5})");
  EXPECT_EQ(kind_text(7), R"("speed":1.2,"turn_speed":0.8,"start":"home","holonomic":true})");
  // The aerial options form one nested object; fixed_yaw is written because it is set.
  EXPECT_EQ(kind_text(8),
            R"("speed":1.2,"turn_speed":0.8,"start":"home","aerial":{"climb_speed":0.5,"descent_speed":0.3,)"
            R"("fixed_yaw":1e-7}})");
  // The first arrival entry of a station's name gives its gear: both
  // "home" stations take Forward, the gear of the first "home" entry.
  const std::string agv = json::to_compact(records[5]);
  EXPECT_NE(agv.find(R"("stations":[{"name":"home","index":0,"arrive":"forward"},{"name":"dock é\t",)"
                     R"("index":2,"arrive":"reverse"},{"name":"home","index":3,"arrive":"forward"}])"),
            std::string::npos);
  // Whole numbers gain ".0" and 1e-7 keeps its exponent. Every waypoint is written with three
  // numbers.
  EXPECT_NE(agv.find(R"("waypoints":[[0.0,0.0,0.0],[4.0,0.0,0.25],[4.0,3.0,0.25],[0.0,3.0,1e-7]])"),
            std::string::npos);
  // Negative zero keeps its sign through the model and the writer.
  EXPECT_NE(json::to_compact(records[0]).find(R"("velocity":[0.3,0.0,-0.0])"), std::string::npos);
  // 1e16 comes out as 1e+16. An axis's empty stops list is still written, unlike the vehicle's
  // unset options.
  EXPECT_NE(json::to_compact(records[2]).find(R"("speed":1e+16,"position":-0.5,"range":[-1.0,1.0],"stops":[])"),
            std::string::npos);
}

TEST(DeviceMsg, TheWritersKeysAndOmissions) {
  // The examples of the line equipment, written compactly.
  DeviceKindMsg conveyor = DeviceKindMsg::Conveyor{PoseMsg{{0, 0, 0.5}, {0, 0, 0, 1}}, {2, 0.6, 0.2}, {0.3, 0, 0}, true};
  // The tag leads, and every conveyor field is written, running included.
  EXPECT_EQ(json::to_compact(conveyor),
            R"({"kind":"conveyor","zone_pose":{"position":[0.0,0.0,0.5],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("zone_size":[2.0,0.6,0.2],"velocity":[0.3,0.0,0.0],"running":true})");
  // A linear axis with no objects and no stops still writes both as empty arrays.
  DeviceKindMsg axis = DeviceKindMsg::LinearAxis{{}, {0, 0, 1}, 0.2, 0, {0, 0.76}, {}};
  EXPECT_EQ(json::to_compact(axis),
            R"({"kind":"linear_axis","objects":[],"axis":[0.0,0.0,1.0],"speed":0.2,"position":0.0,"range":[0.0,0.76],)"
            R"("stops":[]})");
  using wire_test::rewrite;
  const std::string path = R"("path":{"waypoints":[],"stations":[],"ring":false})";
  // A vehicle with no options is written with its five required keys.
  EXPECT_EQ(rewrite<DeviceMsg>(vehicle_with(R"(,"wheels":[],"allow_reverse":false,"holonomic":false,)"
                                            R"("max_grade":null,"drive":"x","ring":true)")),
            R"({"name":"d","kind":{"kind":"vehicle",)" + path + R"(,"body":[],"speed":1.0,"turn_speed":1.0,"start":"s"}})");
  // The tag may stand last; writers put it first. Extra keys vanish.
  EXPECT_EQ(rewrite<DeviceMsg>(R"({"color":1,"kind":{"zone_pose":)" + kPose +
                               R"(,"zone_size":[1,2,3],"source":"f","kind":"sink"},"name":"s"})"),
            R"({"name":"s","kind":{"kind":"sink","zone_pose":{"position":[0.0,0.0,0.5],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("zone_size":[1.0,2.0,3.0],"source":"f"}})");
  // Array forms read as the objects.
  EXPECT_EQ(rewrite<DeviceMsg>(R"(["s",["sink",)" + kPose + R"(,[1,2,3],"f"]])"),
            rewrite<DeviceMsg>(R"({"name":"s","kind":{"kind":"sink","zone_pose":)" + kPose +
                               R"(,"zone_size":[1,2,3],"source":"f"}})"));
  // Five values after the tag read as a linear axis whose stops default to empty. That is why the
  // rewritten record still gains "stops":[].
  EXPECT_EQ(rewrite<DeviceMsg>(R"(["a",["linear_axis",[],[1,0,0],1,0,[0,1]]])"),
            R"({"name":"a","kind":{"kind":"linear_axis","objects":[],"axis":[1.0,0.0,0.0],"speed":1.0,"position":0.0,)"
            R"("range":[0.0,1.0],"stops":[]}})");
  // The array holds path, wheels, body, speed, turn speed and start. The options after start are
  // left out, take their defaults and so are not written.
  EXPECT_EQ(rewrite<DeviceMsg>(R"(["v",["vehicle",{"waypoints":[],"stations":[],"ring":true},[],["b"],1,2,"s"]])"),
            R"({"name":"v","kind":{"kind":"vehicle","path":{"waypoints":[],"stations":[],"ring":true},"body":["b"],)"
            R"("speed":1.0,"turn_speed":2.0,"start":"s"}})");
  // Legacy plan-view waypoints stand on the floor; the writers give three.
  EXPECT_EQ(rewrite<VehiclePathMsg>(R"({"waypoints":[[1,2],[3,4],[5,6,7.5],[1,2.5]],"stations":[],"ring":false})"),
            R"({"waypoints":[[1.0,2.0,0.0],[3.0,4.0,0.0],[5.0,6.0,7.5],[1.0,2.5,0.0]],"stations":[],"ring":false})");
  // A gear as a one-key object, an aerial drive as an array.
  const std::string kind = rewrite<DeviceMsg>(vehicle_with(R"(,"prefer":{"reverse":null},"aerial":[0.5,0.3],)"
                                                           R"("holonomic":true,"turn_radius":2)"));
  EXPECT_EQ(kind.substr(kind.find(R"("start")")),
            R"("start":"s","prefer":"reverse","turn_radius":2.0,"holonomic":true,)"
            R"("aerial":{"climb_speed":0.5,"descent_speed":0.3}}})");
  // A station array of name, index and a gear as a one-key object is written as an object with the
  // gear as a plain string.
  EXPECT_EQ(rewrite<VehicleStationMsg>(R"(["dock",3,{"forward":null}])"), R"({"name":"dock","index":3,"arrive":"forward"})");
  // A null arrival gear counts as none and is not written.
  EXPECT_EQ(rewrite<VehicleStationMsg>(R"({"name":"dock","index":3,"arrive":null})"), R"({"name":"dock","index":3})");
}

TEST(DeviceMsg, RefusalsOnBothReadPaths) {
  // Index 3 is the sink's place among the six tags (conveyor 0 to lift 5), so the buffered path
  // reads sink3. sink6 is one past the last index.
  const std::string sink = R"({"kind":"sink","zone_pose":)" + kPose + R"(,"zone_size":[1,1,1],"source":"f"})";
  const std::string sink3 = R"({"kind":3,"zone_pose":)" + kPose + R"(,"zone_size":[1,1,1],"source":"f"})";
  const std::string sink6 = R"({"kind":6,"zone_pose":)" + kPose + R"(,"zone_size":[1,1,1],"source":"f"})";
  const std::string axis = R"({"kind":"linear_axis","objects":[],"axis":[1,0,0],"speed":1,"position":0,"range":[0,1])";
  // A wheel of four values, one short of the five a VehicleWheel holds.
  const std::string wheel = R"(,"wheels":[["w",0.1,[0,1,0],[0,0,0]]])";
  // The third entry is the text path's message. A fourth entry, where given, is the buffered
  // path's differing outcome: integer tags read there, and over-long arrays fail on their length
  // instead of as trailing characters. The same texts come back from read_client_message at the
  // end of the positions test.
  run_cases<DeviceMsg>({
      {"a string", R"("belt")", "invalid type: string \"belt\", expected struct DeviceMsg", nullptr},
      {"nothing", "{}", "missing field `name`", nullptr},
      {"no kind", R"({"name":"a"})", "missing field `kind`", nullptr},
      {"kind without its tag", R"({"name":"a","kind":{"source":"f"}})", "missing field `kind`", nullptr},
      {"kind written flat", R"({"name":"a","kind":"conveyor","running":true})",
       "invalid type: string \"conveyor\", expected internally tagged enum DeviceKindMsg", nullptr},
      {"a capital tag", device_with(R"({"kind":"Conveyor"})"),
       "unknown variant `Conveyor`, expected one of `conveyor`, `linear_axis`, `source`, `sink`, `vehicle`, `lift`",
       nullptr},
      {"a hyphen in the tag", device_with(R"({"kind":"linear-axis"})"),
       "unknown variant `linear-axis`, expected one of `conveyor`, `linear_axis`, `source`, `sink`, `vehicle`, `lift`",
       nullptr},
      {"an integer tag", device_with(sink3), "invalid type: integer `3`, expected variant identifier", "ok"},
      {"an integer tag past the kinds", device_with(sink6), "invalid type: integer `6`, expected variant identifier",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"tag twice", device_with(R"({"kind":"sink","kind":"sink"})"), "duplicate field `kind`", nullptr},
      {"name twice", R"({"name":"a","name":"b","kind":)" + sink + "}", "duplicate field `name`", nullptr},
      {"device array of one", R"(["a"])", "invalid length 1, expected struct DeviceMsg with 2 elements", nullptr},
      {"device array of three", R"(["a",)" + sink + R"(,1])", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"empty kind array", device_with("[]"), "missing field `kind`", nullptr},
      {"running as a number", conveyor_with(R"(,"running":1)"), "invalid type: integer `1`, expected a boolean",
       nullptr},
      {"zone of two numbers", device_with(R"({"kind":"conveyor","zone_pose":)" + kPose +
                                          R"(,"zone_size":[1,1],"velocity":[0,0,0],"running":true})"),
       "invalid length 2, expected an array of length 3", nullptr},
      {"zone of four numbers", device_with(R"({"kind":"sink","zone_pose":)" + kPose +
                                           R"(,"zone_size":[1,1,1,1],"source":"f"})"),
       "invalid length 4, expected 3 elements in sequence", nullptr},
      {"conveyor array of three", device_with(R"(["conveyor",)" + kPose + R"(,[1,1,1],[0,0,0]])"),
       "invalid length 3, expected struct variant DeviceKindMsg::Conveyor with 4 elements", nullptr},
      {"stops null", device_with(axis + R"(,"stops":null})"), "invalid type: null, expected a sequence", nullptr},
      {"axis array of seven", device_with(R"(["linear_axis",[],[1,0,0],1,0,[0,1],[],1])"),
       "invalid length 7, expected 6 elements in sequence", nullptr},
      {"axis array of four", device_with(R"(["linear_axis",[],[1,0,0],1,0])"),
       "invalid length 4, expected struct variant DeviceKindMsg::LinearAxis with 6 elements", nullptr},
      {"source without park and interval", device_with(R"({"kind":"source","pool":[],"pitch":[0,0,0],"pose":)" +
                                                       kPose + R"(,"running":true})"),
       "missing field `park`", nullptr},
      {"source interval as text", device_with(R"({"kind":"source","pool":[],"park":)" + kPose +
                                              R"(,"pitch":[0,0,0],"pose":)" + kPose +
                                              R"(,"interval":"1","running":true})"),
       "invalid type: string \"1\", expected f64", nullptr},
      {"sink source as a number", device_with(R"({"kind":"sink","zone_pose":)" + kPose +
                                              R"(,"zone_size":[1,1,1],"source":5})"),
       "invalid type: integer `5`, expected a string", nullptr},
      {"lift without stops and start", device_with(R"({"kind":"lift","car":[],"zone_pose":)" + kPose +
                                                   R"(,"zone_size":[1,1,1],"axis":[0,0,1],"speed":1})"),
       "missing field `stops`", nullptr},
      {"lift array of six", device_with(R"(["lift",[],)" + kPose + R"(,[1,1,1],[0,0,1],1,[]])"),
       "invalid length 6, expected struct variant DeviceKindMsg::Lift with 7 elements", nullptr},
      {"stop of a name alone", lift_with(R"([["top"]])"), "invalid length 1, expected struct LiftStopMsg with 2 elements",
       nullptr},
      {"stop of three values", lift_with(R"([["top",1,2]])"), "invalid length 3, expected 2 elements in sequence",
       nullptr},
      {"stop null", lift_with("[null]"), "invalid type: null, expected struct LiftStopMsg", nullptr},
      {"stop without at", lift_with(R"([{"name":"top"}])"), "missing field `at`", nullptr},
      {"stop at as text", lift_with(R"([{"name":"top","at":"1"}])"), "invalid type: string \"1\", expected f64",
       nullptr},
      {"vehicle without speed and start", device_with(R"({"kind":"vehicle","path":{"waypoints":[],"stations":[],)"
                                                      R"("ring":false},"body":[],"turn_speed":1})"),
       "missing field `speed`", nullptr},
      {"vehicle with nothing", device_with(R"({"kind":"vehicle"})"), "missing field `path`", nullptr},
      {"vehicle array of the path alone", device_with(R"(["vehicle",{"waypoints":[],"stations":[],"ring":false}])"),
       "invalid length 2, expected struct variant DeviceKindMsg::Vehicle with 14 elements", nullptr},
      {"vehicle array of fifteen",
       device_with(R"(["vehicle",[[],[],true],[],[],1,1,"s",false,null,null,null,null,false,null,null,1])"),
       "invalid length 15, expected 14 elements in sequence", nullptr},
      {"wheels null", vehicle_with(R"(,"wheels":null)"), "invalid type: null, expected a sequence", nullptr},
      {"a short wheel", vehicle_with(wheel), "invalid length 4, expected struct VehicleWheel with 5 elements", nullptr},
      {"a wheel as text", vehicle_with(R"(,"wheels":["w"])"), "invalid type: string \"w\", expected struct VehicleWheel",
       nullptr},
      {"allow_reverse null", vehicle_with(R"(,"allow_reverse":null)"), "invalid type: null, expected a boolean",
       nullptr},
      {"holonomic as a number", vehicle_with(R"(,"holonomic":1)"), "invalid type: integer `1`, expected a boolean",
       nullptr},
      {"speed null", device_with(R"({"kind":"vehicle","path":[[],[],false],"body":[],"speed":null,"turn_speed":1,)"
                                 R"("start":"s"})"),
       "invalid type: null, expected f64", nullptr},
      {"max_grade as text", vehicle_with(R"(,"max_grade":"0.1")"), "invalid type: string \"0.1\", expected f64",
       nullptr},
      {"a body name as a number", device_with(R"({"kind":"vehicle","path":[[],[],false],"body":[1],"speed":1,)"
                                              R"("turn_speed":1,"start":"s"})"),
       "invalid type: integer `1`, expected a string", nullptr},
      {"a capital gear", vehicle_with(R"(,"prefer":"Reverse")"),
       "unknown variant `Reverse`, expected `forward` or `reverse`", nullptr},
      {"a gear of no key", vehicle_with(R"(,"prefer":{})"), "invalid value: map, expected map with a single key",
       nullptr},
      {"a gear of two keys", vehicle_with(R"(,"prefer":{"forward":null,"reverse":null})"),
       "invalid value: map, expected map with a single key", nullptr},
      {"a gear with a payload", vehicle_with(R"(,"prefer":{"reverse":1})"), "invalid type: integer `1`, expected unit",
       nullptr},
      {"an unknown gear with a payload", vehicle_with(R"(,"prefer":{"sideways":1})"),
       "unknown variant `sideways`, expected `forward` or `reverse`", nullptr},
      {"a gear as a number", vehicle_with(R"(,"prefer":1)"), "invalid type: integer `1`, expected string or map",
       nullptr},
      {"a gear as an array", vehicle_with(R"(,"prefer":["reverse"])"), "invalid type: sequence, expected string or map",
       nullptr},
      {"aerial empty", vehicle_with(R"(,"aerial":{})"), "missing field `climb_speed`", nullptr},
      {"aerial without descent", vehicle_with(R"(,"aerial":{"climb_speed":1})"), "missing field `descent_speed`",
       nullptr},
      {"aerial a number", vehicle_with(R"(,"aerial":5)"), "invalid type: integer `5`, expected struct AerialMsg",
       nullptr},
      {"aerial of one value", vehicle_with(R"(,"aerial":[0.5])"),
       "invalid length 1, expected struct AerialMsg with 3 elements", nullptr},
      {"aerial of four values", vehicle_with(R"(,"aerial":[0.5,0.3,0,1])"),
       "invalid length 4, expected 3 elements in sequence", nullptr},
      {"aerial twice", vehicle_with(R"(,"aerial":{"climb_speed":1,"climb_speed":2,"descent_speed":1})"),
       "duplicate field `climb_speed`", nullptr},
      {"tray of a short size", vehicle_with(R"(,"tray":{"pose":)" + kPose + R"(,"size":[1,1]})"),
       "invalid length 2, expected an array of length 3", nullptr},
      {"tray without pose", vehicle_with(R"(,"tray":{"size":[1,1,1]})"), "missing field `pose`", nullptr},
      {"tray a string", vehicle_with(R"(,"tray":"deck")"),
       "invalid type: string \"deck\", expected struct VehicleTrayMsg", nullptr},
      {"tray array of one", vehicle_with(R"(,"tray":[)" + kPose + "]"),
       "invalid length 1, expected struct VehicleTrayMsg with 2 elements", nullptr},
      {"a pose without quaternion", vehicle_with(R"(,"tray":{"pose":{"position":[0,0,0]},"size":[1,1,1]})"),
       "missing field `quaternion`", nullptr},
  });
}

TEST(VehiclePathMsg, RefusalsOfPathsStationsAndWaypoints) {
  // Any waypoint that is not an array of two or three numbers fails with this single message,
  // whatever the fault: too short, too long, null, text, an object or a bare number.
  const char* kWp = "data did not match any variant of untagged enum Wp";
  // Two rows read: integral and fractional numbers may mix in one waypoint, and a station index
  // past the waypoints is accepted. 3.0 is refused as a usize although its value is whole.
  run_cases<VehiclePathMsg>({
      {"a waypoint of one number", R"({"waypoints":[[1]],"stations":[],"ring":false})", kWp, nullptr},
      {"a waypoint of four numbers", R"({"waypoints":[[1,2,3,4]],"stations":[],"ring":false})", kWp, nullptr},
      {"a waypoint holding null", R"({"waypoints":[[1,null,3]],"stations":[],"ring":false})", kWp, nullptr},
      {"a waypoint holding text", R"({"waypoints":[[1,"2"]],"stations":[],"ring":false})", kWp, nullptr},
      {"a waypoint object", R"({"waypoints":[{"x":1,"y":2}],"stations":[],"ring":false})", kWp, nullptr},
      {"a bare number", R"({"waypoints":[1],"stations":[],"ring":false})", kWp, nullptr},
      {"waypoints an object", R"({"waypoints":{},"stations":[],"ring":false})", "invalid type: map, expected a sequence",
       nullptr},
      {"mixed integral and fractional", R"({"waypoints":[[1,2.5,-3]],"stations":[],"ring":false})", "ok", nullptr},
      {"path array of two", R"([[],[]])", "invalid length 2, expected struct VehiclePathMsg with 3 elements", nullptr},
      {"path array of four", R"([[],[],true,1])", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"path without stations and ring", R"({"waypoints":[]})", "missing field `stations`", nullptr},
      {"path a number", "3", "invalid type: integer `3`, expected struct VehiclePathMsg", nullptr},
      {"ring null", R"({"waypoints":[],"stations":[],"ring":null})", "invalid type: null, expected a boolean", nullptr},
      {"a station of one value", R"({"waypoints":[],"stations":[["a"]],"ring":false})",
       "invalid length 1, expected struct VehicleStationMsg with 3 elements", nullptr},
      {"a station of four values", R"({"waypoints":[],"stations":[["a",1,"forward",1]],"ring":false})",
       "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {"a station index past the waypoints", R"({"waypoints":[],"stations":[["a",3]],"ring":false})", "ok", nullptr},
      {"a fractional index", R"({"waypoints":[],"stations":[{"name":"a","index":3.0}],"ring":false})",
       "invalid type: floating point `3.0`, expected usize", nullptr},
      {"a negative index", R"({"waypoints":[],"stations":[{"name":"a","index":-1}],"ring":false})",
       "invalid value: integer `-1`, expected usize", nullptr},
      {"a station null", R"({"waypoints":[],"stations":[null],"ring":false})",
       "invalid type: null, expected struct VehicleStationMsg", nullptr},
      {"a station without name and index", R"({"waypoints":[],"stations":[{}],"ring":false})", "missing field `name`",
       nullptr},
      {"an unknown arrival gear", R"({"waypoints":[],"stations":[["a",1,"back"]],"ring":false})",
       "unknown variant `back`, expected `forward` or `reverse`", nullptr},
  });
}

TEST(DeviceMsg, PositionsInTheProjectFileAndNoneInTheStudio) {
  // In a project list the error of a kind's fields stands just after the
  // kind's closing brace, whatever member caused it.
  const std::string list = "[\n  {\"name\": \"belt\", \"kind\": {\"kind\": \"conveyor\", \"running\": 1}}\n]";
  EXPECT_EQ(text_read<std::vector<DeviceMsg>>(list), "invalid type: integer `1`, expected a boolean at line 2 column 61");
  const std::string list1 = "[\n  {\"name\": \"belt\", \"kind\": {\"kind\": \"conveyor\", \"running\": true}}\n]";
  // With "true", four characters long, the brace moves to column 64, and the missing zone_pose is
  // reported there.
  EXPECT_EQ(text_read<std::vector<DeviceMsg>>(list1), "missing field `zone_pose` at line 2 column 64");
  const std::string list2 = "[{\"name\":\"v\",\"kind\":{\"kind\":\"vehicle\",\"prefer\":\"Reverse\",\"path\":[[],[],true],"
                            "\"body\":[],\"speed\":1,\"turn_speed\":1,\"start\":\"s\"}}]";
  // The misspelt gear stands first in the kind, before the path, yet its position is still the end
  // of that kind.
  EXPECT_EQ(text_read<std::vector<DeviceMsg>>(list2),
            "unknown variant `Reverse`, expected `forward` or `reverse` at line 1 column 124");
  // A record error outside any union carries its own place.
  EXPECT_EQ(text_read<std::vector<DeviceMsg>>(R"([{"name":5}])"),
            "invalid type: integer `5`, expected a string at line 1 column 10");
  // The same record in a studio command carries none; an integer tag reads.
  auto studio = read_client_message(R"({"type":"upsert_device","device":{"name":"belt","kind":{"kind":"conveyor",)"
                                    R"("running":1}}})");
  ASSERT_FALSE(studio);
  // The same refusal text, with no " at line" suffix.
  EXPECT_EQ(studio.error().message(), "invalid type: integer `1`, expected a boolean");
  // The tag is the integer 4, the vehicle, and "type" comes last in the command. The path is in
  // array form with a two-number waypoint, and the gear's one-key object carries {} as its
  // payload, which this path reads as the plain gear.
  auto vehicle = read_client_message(
      R"({"device":{"name":"v","kind":{"kind":4,"path":[[[1,2]],[],false],"body":[],"speed":1,"turn_speed":1,)"
      R"("start":"s","prefer":{"reverse":{}}}},"type":"upsert_device"})");
  ASSERT_TRUE(vehicle) << vehicle.error().message();
  const auto& v = std::get<DeviceKindMsg::Vehicle>(std::get<client::UpsertDevice>(*vehicle).device.kind);
  EXPECT_EQ(v.prefer, GearMsg::Reverse);
  // The two-number waypoint gains a zero height here too.
  EXPECT_EQ(v.path.waypoints[0], (WaypointMsg{{1, 2, 0}}));
  // Index 6 is past the six kinds; the buffered path names the allowed index range.
  auto six = read_client_message(R"({"type":"upsert_device","device":{"name":"v","kind":{"kind":6}}})");
  EXPECT_EQ(six.error().message(), "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

TEST(DeviceConversion, PosesAxesDrivesAndStations) {
  // A refusal is reported, and a default Device is returned so the lambda always has a value for
  // the checks that follow.
  auto convert = [](DeviceKindMsg kind) {
    auto d = device_from_msg(DeviceMsg{"d", std::move(kind)});
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : seq::Device{};
  };
  // Converts a sink whose pose has quaternion q at (1, 2, 3). It checks that the position is
  // untouched and returns the stored quaternion.
  auto sink_quat = [&](std::array<double, 4> q) {
    const auto d = convert(DeviceKindMsg::Sink{PoseMsg{{1, 2, 3}, q}, {1, 1, 1}, "f"});
    const auto& zone = std::get<K::Sink>(d.kind.value).zone_pose;
    EXPECT_EQ(zone.xyz(), (std::array<double, 3>{1, 2, 3}));
    return zone.quat_xyzw();
  };
  using Q = std::array<double, 4>;
  // A zero quaternion has no direction and becomes the identity; a length of 1e-10 ends the same
  // way.
  EXPECT_EQ(sink_quat({0, 0, 0, 0}), (Q{0, 0, 0, 1}));
  // {0, 0, 0, 2} has length 2 and scales to the identity.
  EXPECT_EQ(sink_quat({0, 0, 0, 2}), (Q{0, 0, 0, 1}));
  EXPECT_EQ(sink_quat({0, 0, 0, 1e-10}), (Q{0, 0, 0, 1}));
  // A NaN is not refused but replaced by the identity; the refusal cases list the same quaternion
  // among conversions that succeed.
  EXPECT_EQ(sink_quat({kNaN, 0, 0, 1}), (Q{0, 0, 0, 1}));
  // Past the largest double the squares would divide into zeros or NaN.
  EXPECT_EQ(sink_quat({0, 0, kInf, 1}), (Q{0, 0, 0, 1}));
  // 1e300 squared overflows a double, yet the expected result is exactly 1/√2 on z and w. The
  // length must therefore be found without squaring the raw values.
  EXPECT_EQ(sink_quat({0, 0, 1e300, 1e300}), (Q{0, 0, 1 / std::sqrt(2.0), 1 / std::sqrt(2.0)}));
  // Written back as held.
  EXPECT_EQ(json::to_compact(std::get<DeviceKindMsg::Sink>(
                device_msg(convert(DeviceKindMsg::Sink{PoseMsg{{0, 0, 0}, {0, 0, 0, 2}}, {1, 1, 1}, "f"})).kind)
                .zone_pose),
            R"({"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]})");

  // Returns the stored axis of a linear axis or, when the kind is not one, of a lift.
  auto axis_of = [&](DeviceKindMsg kind) -> Eigen::Vector3d {
    const auto d = convert(std::move(kind));
    if (const auto* a = std::get_if<K::LinearAxis>(&d.kind.value)) return a->axis;
    return std::get<K::Lift>(d.kind.value).axis;
  };
  const PoseMsg pose{{0, 0, 0}, {0, 0, 0, 1}};
  // A zero axis becomes x for a linear axis and z for a lift.
  EXPECT_EQ(axis_of(DeviceKindMsg::LinearAxis{{}, {0, 0, 0}, 1, 0, {0, 1}, {}}), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(axis_of(DeviceKindMsg::Lift{{}, pose, {1, 1, 1}, {0, 0, 0}, 1, {}, "g"}), Eigen::Vector3d(0, 0, 1));
  // (0, 3, 4) has length 5, so it becomes (0, 0.6, 0.8).
  EXPECT_EQ(axis_of(DeviceKindMsg::LinearAxis{{}, {0, 3, 4}, 1, 0, {0, 1}, {}}), Eigen::Vector3d(0, 0.6, 0.8));
  // A component of 1e300 normalises to the unit y axis without overflowing.
  EXPECT_EQ(axis_of(DeviceKindMsg::Lift{{}, pose, {1, 1, 1}, {0, 1e300, 0}, 1, {}, "g"}), Eigen::Vector3d(0, 1, 0));

  // The first drive that applies, with what it has no place for dropped.
  auto drive_of = [&](DeviceKindMsg::Vehicle v) {
    // Returns the chosen drive and the vehicle record written back from it, so each case sees what
    // that drive keeps and what it drops.
    const auto d = convert(v);
    return std::pair{std::get<K::Vehicle>(d.kind.value).drive,
                     std::get<DeviceKindMsg::Vehicle>(device_msg(d).kind)};
  };
  // A vehicle whose only setting is a start; each case copies it and adds options.
  DeviceKindMsg::Vehicle base;
  base.start = "s";
  auto v = base;
  v.aerial = AerialMsg{1, 2, std::nullopt};
  v.holonomic = true;
  v.allow_reverse = true;
  v.max_grade = 0.2;
  // Aerial wins over holonomic, and the grade and allow_reverse given with it are not written
  // back.
  auto [aerial, aerial_back] = drive_of(v);
  ASSERT_TRUE(aerial.is_aerial());
  EXPECT_FALSE(aerial_back.holonomic);
  EXPECT_FALSE(aerial_back.allow_reverse);
  EXPECT_FALSE(aerial_back.max_grade);
  v = base;
  v.turn_radius = 1.5;
  v.max_grade = 0.1;
  v.prefer = GearMsg::Reverse;
  // A turn radius makes the drive steered. It keeps the Reverse gear but not the grade.
  auto [steered, steered_back] = drive_of(v);
  const auto& s = std::get<seq::Drive::Steered>(steered.value);
  EXPECT_EQ(s.turn_radius, 1.5);
  EXPECT_EQ(s.prefer, seq::Gear::Reverse);
  EXPECT_FALSE(steered_back.max_grade);
  EXPECT_EQ(steered_back.prefer, GearMsg::Reverse);
  v = base;
  v.holonomic = true;
  v.turn_radius = 1.5;
  v.reverse_speed = 0.2;
  v.max_grade = 0.05;
  // Holonomic wins over a turn radius. Only its grade survives; the turn radius and the reverse
  // speed are gone.
  auto [holonomic, holonomic_back] = drive_of(v);
  EXPECT_EQ(std::get<seq::Drive::Holonomic>(holonomic.value).max_grade, 0.05);
  EXPECT_FALSE(holonomic_back.turn_radius);
  EXPECT_FALSE(holonomic_back.reverse_speed);
  EXPECT_TRUE(holonomic_back.holonomic);
  v = base;
  v.prefer = GearMsg::Forward;
  // With no drive option the vehicle is differential. A Forward gear is the default and is left
  // out when written.
  auto [forward, forward_back] = drive_of(v);
  EXPECT_EQ(std::get<seq::Drive::Differential>(forward.value).prefer, seq::Gear::Forward);
  EXPECT_FALSE(forward_back.prefer);

  // Stations split into the list and the gears of those that state one;
  // back out, a name takes the gear of its first arrival entry.
  v = base;
  // Two "a" stations with different gears, a "b" with none and a "c".
  v.path.stations = {{"a", 0, GearMsg::Reverse}, {"a", 1, GearMsg::Forward}, {"b", 2, std::nullopt},
                     {"c", 3, GearMsg::Forward}};
  const auto d = convert(v);
  const auto& path = std::get<K::Vehicle>(d.kind.value).path;
  // Every station stays in the list, in order, with its index.
  EXPECT_EQ(path.stations, (std::vector<std::pair<std::string, std::size_t>>{{"a", 0}, {"a", 1}, {"b", 2}, {"c", 3}}));
  // Only stations that state a gear enter the arrival list. "b" is absent, and both "a" entries
  // are kept as given.
  EXPECT_EQ(path.arrive, (std::vector<std::pair<std::string, seq::Gear>>{
                             {"a", seq::Gear::Reverse}, {"a", seq::Gear::Forward}, {"c", seq::Gear::Forward}}));
  const auto back = std::get<DeviceKindMsg::Vehicle>(device_msg(d).kind).path.stations;
  // Traced through: "a" at index 1 was declared Forward but comes back Reverse, the gear of the
  // first "a" entry. "b" has no entry and stays without a gear.
  EXPECT_EQ(back, (std::vector<VehicleStationMsg>{{"a", 0, GearMsg::Reverse}, {"a", 1, GearMsg::Reverse},
                                                  {"b", 2, std::nullopt}, {"c", 3, GearMsg::Forward}}));
  // A tray keeps its size; its pose comes in normalised.
  v = base;
  // A zero quaternion on the tray's pose, with a size of distinct numbers so any reordering would
  // show.
  v.tray = VehicleTrayMsg{PoseMsg{{0, 0, 1}, {0, 0, 0, 0}}, {1, 2, 3}};
  const auto tray = std::get<K::Vehicle>(convert(v).kind.value).tray;
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->pose.quat_xyzw(), (Q{0, 0, 0, 1}));
  EXPECT_EQ(tray->size, Eigen::Vector3d(1, 2, 3));
}

TEST(DeviceConversion, RefusesNumbersTheSceneMustNotStore) {
  const PoseMsg pose{{0, 0, 0}, {0, 0, 0, 1}};
  DeviceKindMsg::Vehicle vehicle;
  vehicle.path.waypoints = {WaypointMsg{{0, 0, 0}}, WaypointMsg{{1, 0, 0}}};
  vehicle.wheels = {VehicleWheelMsg{"w", 0.1, {0, 1, 0}, {0, 0, 0}, 0}};
  vehicle.speed = 1;
  // Copies the valid base vehicle and applies one change, so each case carries exactly one bad
  // number.
  auto with = [&](auto change) {
    auto v = vehicle;
    change(v);
    return DeviceKindMsg{v};
  };
  struct Case {
    const char* name;
    DeviceKindMsg kind;
    const char* message;  // nullptr: converts
  };
  // Messages name the device and the field's path. Sizes, speeds, radii, the feed interval and the
  // grade must be finite and not negative. Positions, velocities, ranges, axes, stops, pivots and
  // the yaw need only be finite, so a backwards belt and -0.0 pass.
  const Case cases[] = {
      {"a negative zone size", DeviceKindMsg::Conveyor{pose, {1, -0.5, 1}, {0, 0, 0}, true},
       "device `d`: zone_size[1] must be finite and not negative, got -0.5"},
      {"a belt velocity not a number", DeviceKindMsg::Conveyor{pose, {1, 1, 1}, {kNaN, 0, 0}, true},
       "device `d`: velocity[0] must be finite, got NaN"},
      {"a backwards belt", DeviceKindMsg::Conveyor{pose, {1, 1, 1}, {-0.3, 0, 0}, true}, nullptr},
      {"a zone off at infinity", DeviceKindMsg::Sink{PoseMsg{{0, 0, kInf}, {0, 0, 0, 1}}, {1, 1, 1}, "f"},
       "device `d`: zone_pose.position[2] must be finite, got inf"},
      {"a zone quaternion not a number", DeviceKindMsg::Sink{PoseMsg{{0, 0, 0}, {kNaN, 0, 0, 1}}, {1, 1, 1}, "f"},
       nullptr},
      {"a negative axis speed", DeviceKindMsg::LinearAxis{{}, {1, 0, 0}, -1, 0, {0, 1}, {}},
       "device `d`: speed must be finite and not negative, got -1"},
      {"a negative zero speed", DeviceKindMsg::LinearAxis{{}, {1, 0, 0}, -0.0, 0, {0, 1}, {}}, nullptr},
      {"an infinite range", DeviceKindMsg::LinearAxis{{}, {1, 0, 0}, 1, 0, {0, kInf}, {}},
       "device `d`: range[1] must be finite, got inf"},
      {"a stop not a number", DeviceKindMsg::Lift{{}, pose, {1, 1, 1}, {0, 0, 1}, 1, {{"a", 0}, {"b", kNaN}}, "a"},
       "device `d`: stops[1].at must be finite, got NaN"},
      {"a lift axis not a number", DeviceKindMsg::Lift{{}, pose, {1, 1, 1}, {0, kNaN, 1}, 1, {}, "a"},
       "device `d`: axis[1] must be finite, got NaN"},
      {"a negative feed period", DeviceKindMsg::Source{{}, pose, {0, 0, 0}, pose, -kInf, true},
       "device `d`: interval must be finite and not negative, got -inf"},
      {"a park off at infinity", DeviceKindMsg::Source{{}, PoseMsg{{-kInf, 0, 0}, {0, 0, 0, 1}}, {0, 0, 0}, pose, 1, true},
       "device `d`: park.position[0] must be finite, got -inf"},
      {"a waypoint not a number", with([](auto& v) { v.path.waypoints[1][2] = kNaN; }),
       "device `d`: path.waypoints[1][2] must be finite, got NaN"},
      {"a negative wheel radius", with([](auto& v) { v.wheels[0].radius = -0.1; }),
       "device `d`: wheels[0].radius must be finite and not negative, got -0.1"},
      {"a wheel pivot at infinity", with([](auto& v) { v.wheels[0].pivot[0] = kInf; }),
       "device `d`: wheels[0].pivot[0] must be finite, got inf"},
      {"a negative turn speed", with([](auto& v) { v.turn_speed = -2; }),
       "device `d`: turn_speed must be finite and not negative, got -2"},
      {"a negative turn radius", with([](auto& v) { v.turn_radius = -1; }),
       "device `d`: turn_radius must be finite and not negative, got -1"},
      {"a negative grade", with([](auto& v) { v.max_grade = -0.1; }),
       "device `d`: max_grade must be finite and not negative, got -0.1"},
      {"an infinite climb", with([](auto& v) { v.aerial = AerialMsg{kInf, 1, std::nullopt}; }),
       "device `d`: aerial.climb_speed must be finite and not negative, got inf"},
      {"a yaw not a number", with([](auto& v) { v.aerial = AerialMsg{1, 1, kNaN}; }),
       "device `d`: aerial.fixed_yaw must be finite, got NaN"},
      {"a negative deck", with([](auto& v) { v.tray = VehicleTrayMsg{PoseMsg{}, {1, 1, -0.05}}; }),
       "device `d`: tray.size[2] must be finite and not negative, got -0.05"},
      {"names and indices the scene judges", with([](auto& v) {
         // An unknown start and a station index far past the two waypoints still convert; names
         // and indices are left to the scene.
         v.start = "nowhere";
         v.path.stations = {{"far", 99, std::nullopt}};
       }),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = device_from_msg(DeviceMsg{"d", c.kind});
    // A converted device compares as "ok", so the successful cases and the refusals share one
    // check.
    EXPECT_EQ(d ? std::string("ok") : d.error().message(), c.message ? c.message : "ok");
  }
}

TEST(SensorMsg, EveryKindAndWatchSetRoundTripsAndTheWritersLeaveOutAbsentValues) {
  for (const seq::Sensor& s : cell_sensors()) {
    SCOPED_TRACE(s.name);
    round_trip(sensor_msg(s), sensor_from_msg, sensor_msg);
  }
  using wire_test::rewrite;
  // The null mount and the null detect_range are left out. Keys are rewritten in declaration
  // order, with the tag first in each union.
  EXPECT_EQ(rewrite<SensorMsg>(R"({"mount":null,"watch":{"names":["a","b"],"kind":"objects"},"name":"s",)"
                               R"("kind":{"occlusion":true,"camera":"c","detect_range":null,"kind":"vision"}})"),
            R"({"name":"s","kind":{"kind":"vision","camera":"c","occlusion":true},)"
            R"("watch":{"kind":"objects","names":["a","b"]}})");
  // In array form, the field sensor's null range is dropped and its lidar, sector and shadowing
  // are kept. The group pairs become objects with robot and group keys, and the mount stands last.
  EXPECT_EQ(rewrite<SensorMsg>(R"(["f",["field","l",null,[-45,45],false],["groups",[["r","g"]]],"agv"])"),
            R"({"name":"f","kind":{"kind":"field","lidar":"l","sector":[-45.0,45.0],"shadowing":false},)"
            R"("watch":{"kind":"groups","groups":[{"robot":"r","group":"g"}]},"mount":"agv"})");
  // A fieldless watch case ignores every other member and writes its tag alone.
  const char* samples[][2] = {
      {R"({"kind":"all","names":["x"]})", R"({"kind":"all"})"},
      {R"(["robots",["a","b"]])", R"({"kind":"robots","names":["a","b"]})"},
      {R"({"kind":"robots","names":[]})", R"({"kind":"robots","names":[]})"},
      {R"({"kind":"all_objects","names":null})", R"({"kind":"all_objects"})"},
      {R"(["robot"])", R"({"kind":"robot"})"},
  };
  for (const auto& s : samples) EXPECT_EQ(rewrite<SensorWatchMsg>(s[0]), s[1]) << s[0];
}

TEST(SensorMsg, RefusalsOnBothReadPaths) {
  const std::string zone = R"({"kind":"zone","pose":)" + kPose + R"(,"size":[1,1,1]})";
  const std::string all = R"({"kind":"all"})";
  // Builds a sensor named "s" whose watch defaults to all.
  auto sensor = [&](const std::string& kind, const std::string& watch = R"({"kind":"all"})") {
    return R"({"name":"s","kind":)" + kind + R"(,"watch":)" + watch + "}";
  };
  // Integer tags count zone 0 to field 3, and watch cases objects 0 to all 5, in the order their
  // refusal texts list them. On the buffered path 2 therefore reads as vision and 3 as robots.
  run_cases<SensorMsg>({
      {"a number", "7", "invalid type: integer `7`, expected struct SensorMsg", nullptr},
      {"no kind", R"({"name":"s","watch":{"kind":"all"}})", "missing field `kind`", nullptr},
      {"kind and watch missing", R"({"name":"s"})", "missing field `kind`", nullptr},
      {"no watch", R"({"name":"s","kind":)" + zone + "}", "missing field `watch`", nullptr},
      {"kind without its tag", sensor(R"({"size":[1,1,1]})"), "missing field `kind`", nullptr},
      {"a capital tag", sensor(R"({"kind":"Zone"})"),
       "unknown variant `Zone`, expected one of `zone`, `beam`, `vision`, `field`", nullptr},
      {"an integer tag", sensor(R"({"kind":2,"camera":"c","occlusion":true})"),
       "invalid type: integer `2`, expected variant identifier", "ok"},
      {"an integer tag past the kinds", sensor(R"({"kind":4})"), "invalid type: integer `4`, expected variant identifier",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"vision without occlusion", sensor(R"({"kind":"vision","camera":"c"})"), "missing field `occlusion`", nullptr},
      {"field without shadowing", sensor(R"({"kind":"field","lidar":"l","range":2})"), "missing field `shadowing`",
       nullptr},
      {"beam without radius", sensor(R"({"kind":"beam","from":[0,0,0],"to":[1,0,0]})"), "missing field `radius`",
       nullptr},
      {"a size of four", sensor(R"({"kind":"zone","pose":)" + kPose + R"(,"size":[1,1,1,1]})"),
       "invalid length 4, expected 3 elements in sequence", nullptr},
      {"a size of two", sensor(R"({"kind":"zone","pose":)" + kPose + R"(,"size":[1,1]})"),
       "invalid length 2, expected an array of length 3", nullptr},
      {"a band of one", sensor(R"({"kind":"vision","camera":"c","detect_range":[1],"occlusion":true})"),
       "invalid length 1, expected an array of length 2", nullptr},
      {"vision array of the camera", sensor(R"(["vision","c"])"),
       "invalid length 2, expected struct variant SensorKindMsg::Vision with 3 elements", nullptr},
      {"vision array with the band", sensor(R"(["vision","c",[0.1,1]])"),
       "invalid length 2, expected struct variant SensorKindMsg::Vision with 3 elements", nullptr},
      {"vision array of the tag", sensor(R"(["vision"])"),
       "invalid length 0, expected struct variant SensorKindMsg::Vision with 3 elements", nullptr},
      {"field array with a range", sensor(R"(["field","l",2])"),
       "invalid length 3, expected struct variant SensorKindMsg::Field with 4 elements", nullptr},
      {"zone array of five", sensor(R"(["zone",)" + kPose + R"(,[1,1,1],1])"),
       "invalid length 3, expected 2 elements in sequence", nullptr},
      {"tag twice", sensor(R"({"kind":"zone","kind":"beam"})"), "duplicate field `kind`", nullptr},
      {"sensor array of two", R"(["s",)" + zone + "]", "invalid length 2, expected struct SensorMsg with 4 elements",
       nullptr},
      {"sensor array of five", R"(["s",)" + zone + "," + all + R"(,null,1])", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {"a mount of a number", R"({"name":"s","kind":)" + zone + R"(,"watch":)" + all + R"(,"mount":1})",
       "invalid type: integer `1`, expected a string", nullptr},
      {"a watch string", sensor(zone, R"("all")"),
       "invalid type: string \"all\", expected internally tagged enum SensorWatchMsg", nullptr},
      {"a capital watch tag", sensor(zone, R"({"kind":"All"})"),
       "unknown variant `All`, expected one of `objects`, `all_objects`, `robot`, `robots`, `groups`, `all`", nullptr},
      {"a watch tag by index", sensor(zone, R"({"kind":3,"names":[]})"),
       "invalid type: integer `3`, expected variant identifier", "ok"},
      {"a watch tag past the cases", sensor(zone, R"({"kind":6})"),
       "invalid type: integer `6`, expected variant identifier",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"objects without names", sensor(zone, R"({"kind":"objects"})"), "missing field `names`", nullptr},
      {"names null", sensor(zone, R"({"kind":"robots","names":null})"), "invalid type: null, expected a sequence",
       nullptr},
      {"names twice", sensor(zone, R"({"kind":"robots","names":[],"names":[]})"), "duplicate field `names`", nullptr},
      {"a name of a number", sensor(zone, R"({"kind":"objects","names":[1]})"),
       "invalid type: integer `1`, expected a string", nullptr},
      {"all with an element", sensor(zone, R"(["all",1])"), "invalid length 1, expected 0 elements in sequence",
       nullptr},
      {"objects of the tag alone", sensor(zone, R"(["objects"])"),
       "invalid length 0, expected struct variant SensorWatchMsg::Objects with 1 element", nullptr},
      {"objects of two lists", sensor(zone, R"(["objects",[],[]])"),
       "invalid length 2, expected 1 element in sequence", nullptr},
      {"groups of the tag alone", sensor(zone, R"(["groups"])"),
       "invalid length 0, expected struct variant SensorWatchMsg::Groups with 1 element", nullptr},
      {"a group a string", sensor(zone, R"({"kind":"groups","groups":["r"]})"),
       "invalid type: string \"r\", expected struct GroupRefMsg", nullptr},
      {"a group without keys", sensor(zone, R"({"kind":"groups","groups":[{}]})"), "missing field `robot`", nullptr},
      {"a group of one value", sensor(zone, R"({"kind":"groups","groups":[["r"]]})"),
       "invalid length 1, expected struct GroupRefMsg with 2 elements", nullptr},
      {"a group of three values", sensor(zone, R"({"kind":"groups","groups":[["r","g","x"]]})"),
       "invalid length 3, expected 2 elements in sequence", nullptr},
      {"a group twice named", sensor(zone, R"({"kind":"groups","groups":[{"robot":"r","robot":"q","group":"g"}]})"),
       "duplicate field `robot`", nullptr},
  });
  // In the project file the error inside a union stands after its closing
  // brace; in the studio it has no position.
  EXPECT_EQ(text_read<SensorMsg>(R"({"name":"s","kind":{"kind":"vision","camera":"c"},"watch":{"kind":"all"}})"),
            "missing field `occlusion` at line 1 column 49");
  // Column 49 in the check above is the kind object's closing brace. The studio read of the same
  // sensor gives the bare message.
  auto studio = read_client_message(R"({"type":"upsert_sensor","sensor":{"name":"s","kind":{"kind":"vision",)"
                                    R"("camera":"c"},"watch":{"kind":"all"}}})");
  EXPECT_EQ(studio.error().message(), "missing field `occlusion`");
  // Integer tags on the buffered path: [2,"c",null,true] is a vision sensor on camera c with no
  // band and occlusion on, and [3,[]] watches robots with an empty name list.
  EXPECT_TRUE(read_client_message(R"({"type":"upsert_sensor","sensor":{"name":"s","kind":[2,"c",null,true],)"
                                  R"("watch":[3,[]]}})"));
}

TEST(SensorConversion, NormalisesTheZoneAndRefusesWhatTheSceneMustNotStore) {
  // A zone with a zero quaternion, watching an empty objects list.
  SensorMsg m{"s", SensorKindMsg::Zone{PoseMsg{{1, 2, 3}, {0, 0, 0, 0}}, {1, 1, 1}}, SensorWatchMsg::Objects{}, {}};
  const auto s = sensor_from_msg(m);
  ASSERT_TRUE(s);
  // The zero quaternion becomes the identity, as for devices.
  EXPECT_EQ(std::get<seq::SensorKind::Zone>(s->kind.value).pose.quat_xyzw(), (std::array<double, 4>{0, 0, 0, 1}));
  // The empty objects list stays a case of its own.
  EXPECT_TRUE(std::holds_alternative<seq::SensorWatch::Objects>(s->watch.value));
  // The empty list is written back as "names":[] under the objects tag, not as all_objects.
  EXPECT_EQ(json::to_compact(sensor_msg(*s).watch), R"({"kind":"objects","names":[]})");
  struct Case {
    const char* name;
    SensorKindMsg kind;
    const char* message;
  };
  // A reversed band and negative sector angles pass. Only finiteness is checked here, plus, for
  // size, radius and range, that the value is not negative.
  const Case cases[] = {
      {"a negative zone size", SensorKindMsg::Zone{PoseMsg{}, {1, 1, -1}},
       "sensor `s`: size[2] must be finite and not negative, got -1"},
      {"a zone off at infinity", SensorKindMsg::Zone{PoseMsg{{kInf, 0, 0}, {0, 0, 0, 1}}, {1, 1, 1}},
       "sensor `s`: pose.position[0] must be finite, got inf"},
      {"a beam end not a number", SensorKindMsg::Beam{{0, 0, 0}, {0, kNaN, 0}, 0.01},
       "sensor `s`: to[1] must be finite, got NaN"},
      {"a negative beam radius", SensorKindMsg::Beam{{0, 0, 0}, {1, 0, 0}, -0.01},
       "sensor `s`: radius must be finite and not negative, got -0.01"},
      {"a band not a number", SensorKindMsg::Vision{"c", std::array<double, 2>{kNaN, 1}, true},
       "sensor `s`: detect_range[0] must be finite, got NaN"},
      {"a reversed band the scene judges", SensorKindMsg::Vision{"c", std::array<double, 2>{2, 1}, true}, "ok"},
      {"a negative field range", SensorKindMsg::Field{"l", -2.0, std::nullopt, true},
       "sensor `s`: range must be finite and not negative, got -2"},
      {"a sector at infinity", SensorKindMsg::Field{"l", std::nullopt, std::array<double, 2>{-kInf, 0}, true},
       "sensor `s`: sector[0] must be finite, got -inf"},
      {"a negative sector", SensorKindMsg::Field{"l", 1.0, std::array<double, 2>{-90, -10}, true}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sensor_from_msg(SensorMsg{"s", c.kind, SensorWatchMsg::All{}, {}});
    // Each case's message is compared with the text, so "ok" marks a conversion expected to
    // succeed.
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.message);
  }
}

TEST(CameraAndLidarMsg, EveryMountRoundTripsWithEveryKeyWritten) {
  for (const seq::Camera& c : cell_cameras()) {
    SCOPED_TRACE(c.name);
    round_trip(camera_msg(c), camera_from_msg, camera_msg);
  }
  for (const seq::Lidar& l : cell_lidars()) {
    SCOPED_TRACE(l.name);
    round_trip(lidar_msg(l), lidar_from_msg, lidar_msg);
  }
  using wire_test::rewrite;
  // body_visible is absent and written as true. The world mount's stray "device" key vanishes, and
  // fov gains ".0" while the resolution stays integral.
  EXPECT_EQ(rewrite<CameraMsg>(R"({"near":0.1,"far":10,"name":"c","mount":{"device":"x","kind":"world"},"pose":)" +
                               kPose + R"(,"fov_deg":60,"resolution":[640,480]})"),
            R"({"name":"c","body_visible":true,"mount":{"kind":"world"},"pose":{"position":[0.0,0.0,0.5],)"
            R"("quaternion":[0.0,0.0,0.0,1.0]},"fov_deg":60.0,"resolution":[640,480],"near":0.1,"far":10.0})");
  // Eight values in order: name, flag, mount array, pose, fov, resolution, near and far.
  EXPECT_EQ(rewrite<CameraMsg>(R"(["c",false,["link","arm","tool0"],)" + kPose + R"(,60,[1,2],0.1,1])"),
            R"({"name":"c","body_visible":false,"mount":{"kind":"link","robot":"arm","link":"tool0"},"pose":)"
            R"({"position":[0.0,0.0,0.5],"quaternion":[0.0,0.0,0.0,1.0]},"fov_deg":60.0,"resolution":[1,2],)"
            R"("near":0.1,"far":1.0})");
  // channels and vfov_deg default to 1 and 0.0 and are written although not given.
  EXPECT_EQ(rewrite<LidarMsg>(R"({"name":"l","mount":{"kind":"vehicle","device":"agv"},"pose":)" + kPose +
                              R"(,"fov_deg":270,"range":[0.1,20],"resolution_deg":0.5})"),
            R"({"name":"l","body_visible":true,"mount":{"kind":"vehicle","device":"agv"},"pose":{"position":)"
            R"([0.0,0.0,0.5],"quaternion":[0.0,0.0,0.0,1.0]},"fov_deg":270.0,"range":[0.1,20.0],"resolution_deg":0.5,)"
            R"("channels":1,"vfov_deg":0.0})");
  // Seven values leave channels and vfov_deg to their defaults, just as the object form does.
  EXPECT_EQ(rewrite<LidarMsg>(R"(["l",true,["world"],)" + kPose + R"(,360,[0.1,20],1])"),
            rewrite<LidarMsg>(R"({"name":"l","mount":{"kind":"world"},"pose":)" + kPose +
                              R"(,"fov_deg":360,"range":[0.1,20],"resolution_deg":1})"));
}

TEST(CameraAndLidarMsg, RefusalsOnBothReadPaths) {
  // Camera documents with a pose and no body_visible. extra supplies the optics and must begin
  // with a comma.
  auto camera = [](const std::string& extra, const std::string& mount = R"({"kind":"world"})") {
    return R"({"name":"c","mount":)" + mount + R"(,"pose":)" + kPose + extra + "}";
  };
  const std::string optics = R"(,"fov_deg":60,"resolution":[640,480],"near":0.1,"far":1)";
  // The width rows bracket u32: 4294967296 is one past the largest value, which the wrist camera's
  // round trip accepts.
  run_cases<CameraMsg>({
      {"a string", R"("c")", "invalid type: string \"c\", expected struct CameraMsg", nullptr},
      {"body_visible null", camera(optics + R"(,"body_visible":null)"), "invalid type: null, expected a boolean",
       nullptr},
      {"no near and far", camera(R"(,"fov_deg":60,"resolution":[640,480])"), "missing field `near`", nullptr},
      {"no far", camera(R"(,"fov_deg":60,"resolution":[640,480],"near":0.1)"), "missing field `far`", nullptr},
      {"nothing", "{}", "missing field `name`", nullptr},
      {"a fractional width", camera(R"(,"fov_deg":60,"resolution":[640.0,480],"near":0.1,"far":1)"),
       "invalid type: floating point `640.0`, expected u32", nullptr},
      {"a negative height", camera(R"(,"fov_deg":60,"resolution":[640,-1],"near":0.1,"far":1)"),
       "invalid value: integer `-1`, expected u32", nullptr},
      {"a width past 32 bits", camera(R"(,"fov_deg":60,"resolution":[4294967296,1],"near":0.1,"far":1)"),
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"a resolution of one", camera(R"(,"fov_deg":60,"resolution":[640],"near":0.1,"far":1)"),
       "invalid length 1, expected an array of length 2", nullptr},
      {"a resolution of a number", camera(R"(,"fov_deg":60,"resolution":640,"near":0.1,"far":1)"),
       "invalid type: integer `640`, expected an array of length 2", nullptr},
      {"an array of the name", R"(["c"])", "invalid length 2, expected struct CameraMsg with 8 elements", nullptr},
      {"an array of the name and the flag", R"(["c",true])",
       "invalid length 2, expected struct CameraMsg with 8 elements", nullptr},
      {"a mount string", camera(optics, R"("world")"),
       "invalid type: string \"world\", expected internally tagged enum CameraMountMsg", nullptr},
      {"a mount without tag", camera(optics, R"({"device":"d"})"), "missing field `kind`", nullptr},
      {"an unknown mount", camera(optics, R"({"kind":"rail"})"),
       "unknown variant `rail`, expected one of `world`, `vehicle`, `link`", nullptr},
      {"a mount by index", camera(optics, R"({"kind":1,"device":"agv"})"),
       "invalid type: integer `1`, expected variant identifier", "ok"},
      {"a mount index past the cases", camera(optics, R"({"kind":3})"),
       "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"world with a value", camera(optics, R"(["world","x"])"), "invalid length 1, expected 0 elements in sequence",
       nullptr},
      {"vehicle without device", camera(optics, R"({"kind":"vehicle"})"), "missing field `device`", nullptr},
      {"vehicle of the tag alone", camera(optics, R"(["vehicle"])"),
       "invalid length 0, expected struct variant CameraMountMsg::Vehicle with 1 element", nullptr},
      {"link without either", camera(optics, R"({"kind":"link"})"), "missing field `robot`", nullptr},
      {"link without link", camera(optics, R"({"kind":"link","robot":"r"})"), "missing field `link`", nullptr},
      {"link of one value", camera(optics, R"(["link","r"])"),
       "invalid length 1, expected struct variant CameraMountMsg::Link with 2 elements", nullptr},
      {"device twice", camera(optics, R"({"kind":"vehicle","device":"a","device":"b"})"), "duplicate field `device`",
       nullptr},
  });
  // Lidar documents with everything required; extra adds optional keys and must begin with a
  // comma.
  auto lidar = [](const std::string& extra, const std::string& mount = R"({"kind":"world"})") {
    return R"({"name":"l","mount":)" + mount + R"(,"pose":)" + kPose +
           R"(,"fov_deg":270,"range":[0.1,20],"resolution_deg":0.5)" + extra + "}";
  };
  // Channels accept the largest u32 but no fraction, and 1e0 counts as floating point, shown as
  // 1.0. A stray key on a world mount reads, and an fov of 400 with a reversed range is left to
  // the scene.
  run_cases<LidarMsg>({
      {"channels at 32 bits", lidar(R"(,"channels":4294967295)"), "ok", nullptr},
      {"channels past 32 bits", lidar(R"(,"channels":4294967296)"), "invalid value: integer `4294967296`, expected u32",
       nullptr},
      {"channels negative", lidar(R"(,"channels":-1)"), "invalid value: integer `-1`, expected u32", nullptr},
      {"channels fractional", lidar(R"(,"channels":2.0)"), "invalid type: floating point `2.0`, expected u32", nullptr},
      {"channels with an exponent", lidar(R"(,"channels":1e0)"), "invalid type: floating point `1.0`, expected u32",
       nullptr},
      {"channels null", lidar(R"(,"channels":null)"), "invalid type: null, expected u32", nullptr},
      {"vfov null", lidar(R"(,"vfov_deg":null)"), "invalid type: null, expected f64", nullptr},
      {"body_visible null", lidar(R"(,"body_visible":null)"), "invalid type: null, expected a boolean", nullptr},
      {"a range of one", R"({"name":"l","mount":{"kind":"world"},"pose":)" + kPose +
                             R"(,"fov_deg":270,"range":[0.1],"resolution_deg":0.5})",
       "invalid length 1, expected an array of length 2", nullptr},
      {"a range of three", R"({"name":"l","mount":{"kind":"world"},"pose":)" + kPose +
                               R"(,"fov_deg":270,"range":[0.1,1,2],"resolution_deg":0.5})",
       "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"no resolution", R"({"name":"l","mount":{"kind":"world"},"pose":)" + kPose + R"(,"fov_deg":270,"range":[0,1]})",
       "missing field `resolution_deg`", nullptr},
      {"an array of the name", R"(["l"])", "invalid length 2, expected struct LidarMsg with 9 elements", nullptr},
      {"an array of six", R"(["l",true,["world"],)" + kPose + R"(,1,[0,1]])",
       "invalid length 6, expected struct LidarMsg with 9 elements", nullptr},
      {"a mount string", lidar("", R"("world")"),
       "invalid type: string \"world\", expected internally tagged enum LidarMountMsg", nullptr},
      {"a vehicle of the tag alone", lidar("", R"(["vehicle"])"),
       "invalid length 0, expected struct variant LidarMountMsg::Vehicle with 1 element", nullptr},
      {"a link of one value", lidar("", R"(["link","r"])"),
       "invalid length 1, expected struct variant LidarMountMsg::Link with 2 elements", nullptr},
      {"a world mount with a stray key", lidar("", R"({"kind":"world","device":"x"})"), "ok", nullptr},
      {"values the scene judges", R"({"name":"l","mount":{"kind":"world"},"pose":)" + kPose +
                                      R"(,"fov_deg":400,"range":[5,1],"resolution_deg":0.5})",
       "ok", nullptr},
  });
}

TEST(CameraAndLidarConversion, NormaliseThePoseAndRefuseNumbersTheSceneMustNotStore) {
  // {1, 1, 1, 1} has length 2, so each component becomes 0.5.
  CameraMsg c{"c", true, CameraMountMsg::World{}, PoseMsg{{1, 2, 3}, {1, 1, 1, 1}}, 60, {640, 480}, 0.1, 1};
  auto camera = camera_from_msg(c);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->pose.quat_xyzw(), (std::array<double, 4>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(camera->pose.xyz(), (std::array<double, 3>{1, 2, 3}));
  // A NaN w gives the identity instead of a refusal.
  c.pose.quaternion = {0, 0, 0, kNaN};
  EXPECT_EQ(camera_from_msg(c)->pose.quat_xyzw(), (std::array<double, 4>{0, 0, 0, 1}));
  c.fov_deg = 400;  // the scene's to refuse
  EXPECT_TRUE(camera_from_msg(c));
  // near must be finite; the refusal names the camera.
  c.near = kNaN;
  EXPECT_EQ(camera_from_msg(c).error().message(), "camera `c`: near must be finite, got NaN");
  // Quaternion {0, 0, 0, 2} and a reversed range {5, 1}. Only the quaternion changes, and the
  // range is accepted.
  LidarMsg l{"l", true, LidarMountMsg::Link{"arm", "tool0"}, PoseMsg{{0, 0, 0}, {0, 0, 0, 2}}, 270, {5, 1}, 0.5, 1, 0};
  auto lidar = lidar_from_msg(l);
  ASSERT_TRUE(lidar);
  EXPECT_EQ(lidar->pose.quat_xyzw(), (std::array<double, 4>{0, 0, 0, 1}));
  // The link mount is written back with its robot and link.
  EXPECT_EQ(json::to_compact(lidar_msg(*lidar).mount), R"({"kind":"link","robot":"arm","link":"tool0"})");
  l.range[1] = kInf;
  EXPECT_EQ(lidar_from_msg(l).error().message(), "lidar `l`: range[1] must be finite, got inf");
  // The range is restored first, so the next refusal can only come from the position.
  l.range[1] = 1;
  l.pose.position[1] = -kInf;
  EXPECT_EQ(lidar_from_msg(l).error().message(), "lidar `l`: pose.position[1] must be finite, got -inf");
}

TEST(EquipmentMessages, TheStudioKindsCarryTheScenesCollectionsInOrder) {
  zorvane_scene::Scene scene;
  // The scene is filled through its setters with the same collections used for the round trips.
  scene.set_devices(cell_devices());
  scene.set_sensors(cell_sensors());
  scene.set_cameras(cell_cameras());
  scene.set_lidars(cell_lidars());
  // Checks that a server message opens with its type and then a key of the same name. It returns
  // the text between that key and the final brace.
  auto list_of = [](const std::string& text, const char* key) {
    const std::string head = std::string(R"({"type":")") + key + R"(",")" + key + R"(":)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The size minus the head, and minus one for the closing brace of the message.
    return text.substr(head.size(), text.size() - head.size() - 1);
  };
  // The list inside the message must equal the list written alone, for each of the four kinds.
  EXPECT_EQ(list_of(server_message_json(devices_message(scene)), "devices"),
            json::to_compact(devices_message(scene).devices));
  EXPECT_EQ(list_of(server_message_json(sensors_message(scene)), "sensors"),
            json::to_compact(sensors_message(scene).sensors));
  EXPECT_EQ(list_of(server_message_json(cameras_message(scene)), "cameras"),
            json::to_compact(cameras_message(scene).cameras));
  EXPECT_EQ(list_of(server_message_json(lidars_message(scene)), "lidars"),
            json::to_compact(lidars_message(scene).lidars));
  const auto devices = devices_message(scene).devices;
  // The same count and order as the scene's devices.
  ASSERT_EQ(devices.size(), scene.devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].name, scene.devices[i].name);
  // An empty message still writes its type and an empty list.
  EXPECT_EQ(server_message_json(DevicesMessage{}), R"({"type":"devices","devices":[]})");
  // The studio's upsert commands carry the same records.
  const std::string sensor = json::to_compact(sensors_message(scene).sensors[3]);
  auto upsert = read_client_message(R"({"type":"upsert_sensor","sensor":)" + sensor + "}");
  ASSERT_TRUE(upsert) << upsert.error().message();
  EXPECT_EQ(json::to_compact(std::get<client::UpsertSensor>(*upsert).sensor), sensor);
  const std::string lidar = json::to_compact(lidars_message(scene).lidars[1]);
  // A command in [type, payload] array form reads like the object form.
  auto upsert_lidar = read_client_message(R"(["upsert_lidar",)" + lidar + "]");
  ASSERT_TRUE(upsert_lidar);
  EXPECT_EQ(json::to_compact(std::get<client::UpsertLidar>(*upsert_lidar).lidar), lidar);
  // Index 1 is the wrist camera, so the largest-u32 width passes through the command.
  const std::string cam = json::to_compact(cameras_message(scene).cameras[1]);
  auto upsert_camera = read_client_message(R"({"type":"upsert_camera","camera":)" + cam + "}");
  ASSERT_TRUE(upsert_camera);
  EXPECT_EQ(json::to_compact(std::get<client::UpsertCamera>(*upsert_camera).camera), cam);
}

TEST(EquipmentRecords, ANonFiniteNumberIsRefusedByTheStrictWriterNamingItsPath) {
  auto devices = cell_devices();
  // Device 5 is the agv; its waypoint 1 is (4, 0, 0.25) and its height becomes NaN.
  std::get<K::Vehicle>(devices[5].kind.value).path.waypoints[1].z() = kNaN;
  std::vector<DeviceMsg> records;
  for (const auto& d : devices) records.push_back(device_msg(d));
  // The strict writer refuses the list and names the path from the list index through the kind and
  // path to component 2.
  const auto strict = json::to_pretty_strict(records);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "field `[5].kind.path.waypoints[1][2]` holds NaN, which JSON cannot represent");
  // The lenient writers put null there, which the reader refuses.
  const std::string lenient = json::to_compact(records[5]);
  EXPECT_NE(lenient.find("[4.0,0.0,null]"), std::string::npos);
  // The message is 50 characters; the 51st is the space before the position, which the cut leaves
  // out.
  EXPECT_EQ(text_read<DeviceMsg>(lenient).substr(0, 51), "data did not match any variant of untagged enum Wp ");
}

TEST(EquipmentSchema, DefinitionsLaidOutAsTheRecordsRead) {
  // Asking for the four top-level records also brings in every type they refer to.
  json::SchemaGenerator g;
  g.subschema_for<DeviceMsg>();
  g.subschema_for<SensorMsg>();
  g.subschema_for<CameraMsg>();
  g.subschema_for<LidarMsg>();
  const auto& defs = g.definitions();
  std::vector<std::string> names;
  for (const auto& [name, _] : defs) names.push_back(name);
  // The expected names are in byte order. The wheel's definition is VehicleWheel without "Msg", as
  // its refusal texts name it.
  EXPECT_EQ(names, (std::vector<std::string>{"AerialMsg", "CameraMountMsg", "CameraMsg", "DeviceKindMsg", "DeviceMsg",
                                             "GearMsg", "GroupRefMsg", "LidarMountMsg", "LidarMsg", "LiftStopMsg",
                                             "PoseMsg", "SensorKindMsg", "SensorMsg", "SensorWatchMsg",
                                             "VehiclePathMsg", "VehicleStationMsg", "VehicleTrayMsg", "VehicleWheel"}));
  auto text = [&](const char* name) { return sorted(defs.at(name)); };
  // DeviceKindMsg has one oneOf entry per kind, in the tag order from conveyor to lift.
  const json::Value& kinds = *defs.at("DeviceKindMsg").find("oneOf");
  std::vector<std::string> required;
  for (const json::Value& v : kinds.as_array()) required.push_back(sorted(*v.find("required")));
  // Defaulted fields are not required: stops for a linear axis, and wheels and every option for a
  // vehicle. A lift does list its stops.
  EXPECT_EQ(required, (std::vector<std::string>{
                          R"(["kind","zone_pose","zone_size","velocity","running"])",
                          R"(["kind","objects","axis","speed","position","range"])",
                          R"(["kind","pool","park","pitch","pose","interval","running"])",
                          R"(["kind","zone_pose","zone_size","source"])",
                          R"(["kind","path","body","speed","turn_speed","start"])",
                          R"(["kind","car","zone_pose","zone_size","axis","speed","stops","start"])"}));
  const json::Value& axis = kinds.as_array()[1];
  // The axis stops carry a default of [], matching the reader, which takes a five-value axis
  // array.
  EXPECT_EQ(sorted(*axis.find("properties")->find("stops")),
            R"({"default":[],"items":{"$ref":"#/$defs/LiftStopMsg"},"type":"array"})");
  const json::Value& vehicle = *kinds.as_array()[4].find("properties");
  // Unlike stops, the wheels schema carries no default key.
  EXPECT_EQ(sorted(*vehicle.find("wheels")), R"({"items":{"$ref":"#/$defs/VehicleWheel"},"type":"array"})");
  EXPECT_EQ(text("VehicleWheel"),
            R"({"properties":{"axis":{"description":"Positive axle and its centre, both in the visual obstacle's )"
            R"(local frame.","items":{"format":"double","type":"number"},"maxItems":3,"minItems":3,"type":"array"},)"
            R"("lateral_ratio":{"description":"Lateral travel / rolling travel coupling: 0 for an ordinary wheel;\n)"
            R"(-1 (front-left, rear-right) or +1 (front-right, rear-left) for\nthe usual 45-degree mecanum )"
            R"(arrangement, with axles pointing +Y.","format":"double","type":"number"},"object":{"type":"string"},)"
            R"("pivot":{"items":{"format":"double","type":"number"},"maxItems":3,"minItems":3,"type":"array"},)"
            R"("radius":{"description":"Effective rolling radius in metres.","format":"double","type":"number"}},)"
            R"("required":["object","radius","axis","pivot","lateral_ratio"],"type":"object"})");
  // prefer may be a GearMsg or null.
  EXPECT_EQ(sorted(*vehicle.find("prefer")->find("anyOf")),
            R"([{"$ref":"#/$defs/GearMsg"},{"type":"null"}])");
  // max_grade is typed as a number or null.
  EXPECT_EQ(sorted(*vehicle.find("max_grade")->find("type")), R"(["number","null"])");
  EXPECT_EQ(text("GearMsg"),
            R"({"description":"Which way a differential-drive machine faces on a leg: `forward`\ndrives where it faces, )"
            R"(`reverse` backs along the leg.","enum":["forward","reverse"],"type":"string"})");
  // The schema admits only the three-number waypoint, though the reader also takes two numbers.
  EXPECT_EQ(sorted(*defs.at("VehiclePathMsg").find("properties")->find("waypoints")->find("items")),
            R"({"items":{"format":"double","type":"number"},"maxItems":3,"minItems":3,"type":"array"})");
  // The index is an unsigned integer with minimum 0, matching the reader's refusals of -1 and 3.0.
  EXPECT_EQ(sorted(*defs.at("VehicleStationMsg").find("properties")->find("index")),
            R"({"format":"uint","minimum":0,"type":"integer"})");
  // arrive is optional and absent from the required list.
  EXPECT_EQ(sorted(*defs.at("VehicleStationMsg").find("required")), R"(["name","index"])");
  EXPECT_EQ(defs.at("VehicleStationMsg").find("description"), nullptr);
  const json::Value& lidar = *defs.at("LidarMsg").find("properties");
  // The lidar defaults 1, 0.0 and true match what the writer gives for an unstated record.
  EXPECT_EQ(sorted(*lidar.find("channels")->find("default")), "1");
  EXPECT_EQ(sorted(*lidar.find("vfov_deg")->find("default")), "0.0");
  EXPECT_EQ(sorted(*lidar.find("body_visible")->find("default")), "true");
  EXPECT_EQ(sorted(*defs.at("LidarMsg").find("required")),
            R"(["name","mount","pose","fov_deg","range","resolution_deg"])");
  // Resolution items are u32, with minimum 0.
  EXPECT_EQ(sorted(*defs.at("CameraMsg").find("properties")->find("resolution")->find("items")),
            R"({"format":"uint32","minimum":0,"type":"integer"})");
  EXPECT_EQ(defs.at("SensorWatchMsg").find("description"), nullptr);
  EXPECT_EQ(sorted(*defs.at("SensorMsg").find("properties")->find("mount")->find("type")),
            R"(["string","null"])");
  // The third SensorKindMsg entry is vision, in the order zone, beam, vision, field.
  const json::Value& vision = defs.at("SensorKindMsg").find("oneOf")->as_array()[2];
  EXPECT_EQ(sorted(*vision.find("properties")->find("detect_range")->find("type")), R"(["array","null"])");
  // detect_range is optional, so only the tag, camera and occlusion are required.
  EXPECT_EQ(sorted(*vision.find("required")), R"(["kind","camera","occlusion"])");
  EXPECT_EQ(text("LiftStopMsg"),
            R"({"description":"One named stop of a lift, metres along its axis from the reference.","properties":)"
            R"({"at":{"format":"double","type":"number"},"name":{"type":"string"}},"required":["name","at"],)"
            R"("type":"object"})");
}
}  // namespace wire_equipment_test_file
