"""Static checks of a cell, called by `Scene.check` and
`Scene.requirements`.

A small first version: it reads the cell back through the scene's own
read-outs and compares what it can.

- `check` lists the I/O findings of the programs (`Scene.io_report`) and
  one finding per bill-of-materials line nothing identifies yet
  (`unidentified_line`), then the requirement findings of `requirements`.
- `requirements` compares each robot's farthest taught target (the tip of
  every joint goal of its named motions, measured from its base) with the
  `reach_mm` attribute of the robot's bill-of-materials line: a line whose
  reach is shorter than the target plus the margin gives `spec_short`, a
  line without a numeric `reach_mm` gives `spec_unknown`.

What it omits: payloads (tools and grasped parts), beam spans, conveyor
sizes and loads, cable lengths (`cable_slack_m` is accepted and not used),
service clearances (`service_clearance_m` likewise), targets of a baked
`timeline` (accepted and not used), and dangling references inside
sequences beyond what the I/O derivation reports.
"""

from __future__ import annotations

import json
import math


class Finding:
    """One finding: severity ("error", "warning" or "info"), code, message
    and the name it concerns."""

    __slots__ = ("severity", "code", "message", "name")

    def __init__(self, severity, code, message, name=None):
        self.severity = severity
        self.code = code
        self.message = message
        self.name = name

    def as_dict(self):
        return {"severity": self.severity, "code": self.code, "message": self.message, "name": self.name}

    def __repr__(self):
        return f"Finding({self.severity}, {self.code}: {self.message})"


def _markdown(title, findings):
    lines = [f"# {title}", ""]
    if not findings:
        lines.append("No findings.")
    else:
        lines += ["| severity | code | message |", "|---|---|---|"]
        for f in findings:
            message = f.message.replace("|", "\\|").replace("\n", " ")
            lines.append(f"| {f.severity} | {f.code} | {message} |")
    return "\n".join(lines) + "\n"


class RequirementRow:
    """What one robot line needs (`reach_mm`) beside what its part states."""

    __slots__ = ("line", "robot", "attribute", "required", "stated")

    def __init__(self, line, robot, attribute, required, stated):
        self.line = line
        self.robot = robot
        self.attribute = attribute
        self.required = required
        self.stated = stated

    def as_dict(self):
        return {"line": self.line, "robot": self.robot, "attribute": self.attribute, "required": self.required,
                "stated": self.stated}


class Requirements:
    """The requirement rows with their findings."""

    def __init__(self, rows, findings):
        self.rows = rows
        self._findings = findings

    def findings(self):
        return list(self._findings)

    def to_json(self):
        return json.dumps({"rows": [r.as_dict() for r in self.rows],
                           "findings": [f.as_dict() for f in self._findings]}, indent=2)

    def to_markdown(self):
        return _markdown("Requirements", self._findings)


class CheckReport:
    """Every static finding of the cell; `ok` when none is an error."""

    def __init__(self, findings):
        self.findings = findings

    @property
    def ok(self):
        return not any(f.severity == "error" for f in self.findings)

    def to_json(self):
        return json.dumps({"ok": self.ok, "findings": [f.as_dict() for f in self.findings]}, indent=2)

    def to_markdown(self):
        return _markdown("Cell check", self.findings)


def _farthest_targets(scene):
    """Robot name -> the farthest distance (mm) from its base to the tip
    link over the joint goals of its named motions."""
    doc = json.loads(scene._project_json())
    names = [r.get("name") for r in doc["robots"]]
    out = {}
    for motion in doc["motions"]:
        robot = motion.get("robot") or (names[0] if names else None)
        if robot is None:
            continue
        model = scene.robot_of(robot)
        tip = model.tcp_link or model.link_names[-1]
        base = scene.robot_base_pose_of(robot)[0]
        for segment in motion["segments"]:
            pose = scene.link_pose_at(tip, segment["goal_positions"], robot=robot)
            distance = math.dist(pose[0], base) * 1000.0
            out[robot] = max(out.get(robot, 0.0), distance)
    return out


def requirements(scene, *, sequences=None, margin=0.1, timeline=None, cable_slack_m=1.0):
    """Compares each robot line's stated `reach_mm` with the farthest
    taught target times (1 + margin)."""
    reach = _farthest_targets(scene)
    rows, findings = [], []
    for line in scene.bom().rows:
        robots = [t["name"] for t in line["targets"] if t["kind"] == "robot" and not t["derived"]]
        for robot in robots:
            if robot not in reach:
                continue
            required = reach[robot] * (1.0 + margin)
            stated = line["attributes"].get("reach_mm")
            stated = stated if isinstance(stated, float) else None
            rows.append(RequirementRow(line["category"], robot, "reach_mm", required, stated))
            if stated is None:
                findings.append(Finding("warning", "spec_unknown",
                                        f"robot `{robot}`: its line states no reach_mm to compare with "
                                        f"{required:.0f} mm", robot))
            elif stated < required:
                findings.append(Finding("error", "spec_short",
                                        f"robot `{robot}`: reach_mm {stated:g} is short of the {required:.0f} mm "
                                        f"its taught targets need", robot))
    return Requirements(rows, findings)


def check(scene, *, sequences=None, timeline=None, cable_slack_m=1.0, service_clearance_m=0.9):
    """The I/O findings, the unidentified bill-of-materials lines and the
    requirement findings, in that order."""
    findings = []
    for f in scene.io_report(sequences=sequences).findings:
        findings.append(Finding(f.severity, f.code, f.message))
    for line in scene.bom().unidentified():
        name = "; ".join(line["names"])
        findings.append(Finding("warning", "unidentified_line",
                                f"{line['category']} line `{name}` names no catalog entry, manufacturer or model",
                                name))
    findings += requirements(scene, sequences=sequences, timeline=timeline,
                             cable_slack_m=cable_slack_m).findings()
    return CheckReport(findings)
