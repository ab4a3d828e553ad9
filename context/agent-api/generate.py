#!/usr/bin/env python3
"""Writes agent-api.json, the description of every command that outside coding agents may run in a
Divude window. The document is built from shared pieces (the widget shapes, the layout node, the
result shapes) so that each shape is written once and every command that uses it agrees.

Usage: generate.py JSON_OUTPUT CPP_OUTPUT

The second output is a C++ source that holds the same bytes, so that the executable carries the
document without reading any file at run time, and the same document taken apart: every command's
fields, with its schemas as compact JSON text, so that a program reads only the schemas it uses.
"""
import json
import sys

API_VERSION = 2
DIALECT = "https://json-schema.org/draft/2020-12/schema"
SAFE_INT = 9007199254740991

INSTRUCTIONS = "\n\n".join([
    "Ombrix Divude shows FRC robot logs (WPILOG files) and live robot data on dashboards. With these "
    "commands you can build and arrange dashboards for the user, save images of them to check how "
    "they look, save videos of them to share, open a log or connect to the robot, move the timeline "
    "cursor to a moment, and change settings.",
    "Each dashboard's layout is a tree: a split puts its children side by side (`row`) or stacks them "
    "(`column`), and each leaf is a pane. A pane shows one widget, or nothing. A widget's bindings are "
    "the entries it shows, bound by entry name. `dashboard_get` returns the IDs that other commands "
    "take and points out bindings that won't show what was meant.",
    "Commands never return entry values.",
    "To analyse robot data, read the log yourself with the quorvane library (and its skill, when you have "
    "it), then show the user the moment you found in the log with `timeline_update`.",
])


# ---------------------------------------------------------------------------------------------
# Small schema builders

def string(description=None, min_length=None, max_length=None, pattern=None, default=None):
    s = {"type": "string"}
    if description is not None:
        s["description"] = description
    if min_length is not None:
        s["minLength"] = min_length
    if max_length is not None:
        s["maxLength"] = max_length
    if pattern is not None:
        s["pattern"] = pattern
    if default is not None:
        s["default"] = default
    return s


def integer(description=None, minimum=-SAFE_INT, maximum=SAFE_INT, default=None):
    s = {"type": "integer"}
    if description is not None:
        s["description"] = description
    s["minimum"] = minimum
    s["maximum"] = maximum
    if default is not None:
        s["default"] = default
    return s


def number(description=None, **bounds):
    s = {"type": "number"}
    if description is not None:
        s["description"] = description
    s.update(bounds)
    return s


def boolean(description=None, const=None):
    s = {"type": "boolean"}
    if description is not None:
        s["description"] = description
    if const is not None:
        s["const"] = const
    return s


def enum(values, description=None, default=None):
    s = {"type": "string", "enum": list(values)}
    if description is not None:
        s["description"] = description
    if default is not None:
        s["default"] = default
    return s


def array(items, description=None, min_items=None):
    s = {"type": "array"}
    if description is not None:
        s["description"] = description
    s["items"] = items
    if min_items is not None:
        s["minItems"] = min_items
    return s


def nullable(schema, description=None):
    """A value that may also be null: the description sits on the outer schema."""
    inner = dict(schema)
    described = inner.pop("description", None)
    outer = {}
    text = description if description is not None else described
    if text is not None:
        outer["description"] = text
    outer["anyOf"] = [inner, {"type": "null"}]
    return outer


def obj(properties, required=(), description=None, closed=True):
    s = {"type": "object"}
    if description is not None:
        s["description"] = description
    s["properties"] = properties
    if required:
        s["required"] = list(required)
    if closed:
        s["additionalProperties"] = False
    return s


def with_description(schema, description):
    s = {"description": description}
    s.update(schema)
    return s


def top_schema(properties, required=(), defs=None):
    s = {"$schema": DIALECT}
    if defs is not None:
        s["$defs"] = defs
    s["type"] = "object"
    s["properties"] = properties
    if required:
        s["required"] = list(required)
    s["additionalProperties"] = False
    return s


# ---------------------------------------------------------------------------------------------
# Shared input pieces

def dashboard_id():
    return string("ID of the dashboard, from `dashboard_list`.")


def pane_id(text="ID of the pane, from `dashboard_get`."):
    return string(text)


SIZE_TEXT = ("The pane's share of its split's width (in a row) or height (in a column), over 0 and "
             "under 1. Leave it out to share what is left evenly.")


def size():
    return number(SIZE_TEXT, exclusiveMinimum=0, exclusiveMaximum=1)


def color():
    return integer("One of the theme's five chart colors, 0 to 4.", 0, 4)


def binding_schema(roles, field_widget=False):
    props = {
        "entry": string("Full name of the entry to show, as `entry_list` gives it.", min_length=1),
    }
    if roles:
        props["role"] = enum(roles, "How the widget shows the entry.")
    props["color"] = color()
    props["hidden"] = boolean("Listed in the legend but not drawn.")
    if field_widget:
        props["robot"] = string("Name of the robot to draw for this binding.", min_length=1)
        props["connectedFrom"] = array(
            integer(None, 0), "Indexes of this widget's bindings, from 0, to draw lines from.")
    return obj(props, ["entry"])


def option(schema):
    """Every widget option is optional and nullable: null goes back to inferring it or its default."""
    return nullable(schema)


ROBOT_NAME_TEXT = "Name of the robot to draw."

WIDGETS = [
    # type, description, options [(name, schema)], roles (None: no bindings), field widget
    ("graph", "A line graph of numbers, with booleans and strings as bands.", [],
     ["left", "right", "bands"], False),
    ("field", "A 2D or 3D field with robots, game pieces, and paths.", [
        ("view", enum(["2d", "3d"], "2D or 3D view; default 2d.")),
        ("season", enum(["2023", "2024", "2025", "2026"], "Game season of the field; default 2026.")),
        ("coordinates", enum(["blue-wall", "center"], "Origin of field coordinates; default blue-wall.")),
        ("orientation", enum(["blue-left", "red-left", "blue-top", "red-top"],
                             "Which alliance wall is where; default blue-left.")),
        ("stagedGamePieces", enum(["shown", "hidden"], "Whether staged game pieces are drawn; default shown.")),
        ("fieldBorder", enum(["solid", "see-through"], "How the field border is drawn; default solid.")),
        ("fov", enum(["30", "45", "60", "75", "90"], "Vertical field of view of the 3D camera in degrees; default 45.")),
        ("robot", string(ROBOT_NAME_TEXT + " Must not be blank.", min_length=1, pattern="\\S")),
    ], ["shape", "path", "points", "point", "ghost", "robot", "camera", "fuel", "coral", "algae", "note",
        "cone", "cube", "parts", "side", "front", "top"], True),
    ("robot", "A robot drawn from its mechanisms or parts.", [
        ("view", enum(["2d", "3d"], "2D or 3D view; default 3d.")),
        ("robot", string(ROBOT_NAME_TEXT + " Default swerve-drivebase.", min_length=1)),
    ], ["side", "front", "top", "parts"], False),
    ("swerve", "Swerve module states and the robot's heading.", [
        ("robot", string(ROBOT_NAME_TEXT + " Default swerve-drivebase.", min_length=1)),
    ], ["states", "positions", "speeds", "fieldSpeeds", "heading"], False),
    ("histogram", "How often a number takes each value.", [], [], False),
    ("table", "Values of entries at the timeline cursor.", [], [], False),
    ("console", "Messages of a string entry, in order.", [], [], False),
    ("controller", "A driver controller's buttons and axes.", [
        ("controller", enum(["0", "1", "2", "3", "4", "5"], "Controller port; default 0.")),
        ("layout", enum(["xbox", "playstation"], "Button layout; default xbox.")),
        ("axisValues", enum(["off", "on"], "Whether axis values are written out; default off.")),
    ], None, False),
    ("video", "A match video, synced to the timeline.", [
        ("video", string("A video link, a video file name, or \"run:\" and a camera name. Must not be blank.",
                         min_length=1, pattern="\\S")),
        ("sync", string("Sync point: source seconds \"=\" video seconds.",
                        pattern="^\\d+(\\.\\d+)?=\\d+(\\.\\d+)?$")),
    ], None, False),
    ("camera", "A live camera stream.", [
        ("camera", string("Name that the live camera advertises. Must not be blank.", min_length=1, pattern="\\S")),
        ("rotation", enum(["0", "90", "180", "270"], "Rotation in degrees; default 0.")),
    ], None, False),
    ("notepad", "Notes the user writes.", [], None, False),
]


def widget_shape(kind, description, options, roles, field_widget, with_bindings):
    props = {"type": {"const": kind, "description": description}}
    if options:
        props["options"] = obj({name: option(schema) for name, schema in options},
                               description="Options of the widget; null infers the value or uses its default.")
    if with_bindings and roles is not None:
        props["bindings"] = array(binding_schema(roles, field_widget), "Entries the widget shows, in order.")
    return obj(props, ["type"])


def widget_shapes(with_bindings):
    return [widget_shape(*w, with_bindings=with_bindings) for w in WIDGETS]


def layout_node():
    pane = obj({
        "kind": {"const": "pane"},
        "widget": with_description({"oneOf": widget_shapes(True)}, "Widget of the pane; leave it out for an empty pane."),
        "size": size(),
    }, ["kind"], description="A pane that shows one widget, or nothing.")
    split = obj({
        "kind": {"const": "split"},
        "direction": enum(["row", "column"], "row puts the children side by side, left to right; column stacks them, top to bottom."),
        "size": size(),
        "children": array({"$ref": "#/$defs/__schema0"}, "The split's children, in order; at most 4.", 2),
    }, ["kind", "direction", "children"], description="A split of panes side by side or stacked.")
    return {"oneOf": [pane, split]}


# ---------------------------------------------------------------------------------------------
# Shared result pieces

def result_layout_node():
    binding = obj({
        "id": string(), "entry": string(), "role": string(), "color": integer(None, 0, 4),
        "hidden": boolean(None, True), "robot": string(),
        "connectedFrom": array(string(), "IDs of the bindings lines are drawn from."),
        "problems": array(string()),
    }, ["id", "entry"])
    widget = nullable(obj({
        "type": string(),
        "options": {"type": "object", "additionalProperties": string(), "description": "Options by name."},
        "bindings": array(binding),
        "problems": array(string()),
    }, ["type"]))
    pane = obj({"kind": {"const": "pane"}, "id": string(), "size": number(), "widget": widget},
               ["kind", "id", "widget"])
    split = obj({"kind": {"const": "split"}, "id": string(), "size": number(),
                 "direction": enum(["row", "column"]),
                 "children": array({"$ref": "#/$defs/__schema0"})},
                ["kind", "id", "direction", "children"])
    return {"oneOf": [pane, split]}


def dashboard_props():
    return {
        "id": string(), "name": string(), "locked": boolean(),
        "problems": array(string(), "Bindings that won't show what was meant, and why."),
        "layout": {"$ref": "#/$defs/__schema0"}, "shared": boolean(),
    }


DASHBOARD_REQUIRED = ["id", "name", "locked", "layout", "shared"]


def dashboard_result():
    return top_schema(dashboard_props(), DASHBOARD_REQUIRED, {"__schema0": result_layout_node()})


def nested_dashboard():
    return obj(dashboard_props(), DASHBOARD_REQUIRED)


def null_or(schema):
    return nullable(schema)


def list_of(props, required=None):
    return array(obj(props, list(props) if required is None else required))


SETTINGS = [
    ("theme", enum(["light", "dark", "system"], "Color theme.")),
    ("themePreset", enum(["ombrix", "match13", "pondrix", "mudrix", "neutral", "frc-colors", "custom"],
                         "Theme preset.")),
    ("themeColor", string("Accent color of the custom preset, as #rrggbb in lower case.", pattern="^#[\\da-f]{6}$")),
    ("highContrast", boolean("Use high contrast.")),
    ("reduceMotion", boolean("Reduce motion.")),
    ("reduceTransparency", boolean("Reduce transparency.")),
    ("name", string("Your name, shown to your team.")),
    ("robotTarget", string("Team number or address of the robot to connect to.")),
    ("mediaControls", boolean("Control the timeline with the keyboard's media keys.")),
    ("naturalScrolling", boolean("Scroll the timeline in the direction of the fingers.")),
]

RUN_PROPS = {
    "id": string(), "start": nullable(string()), "duration": nullable(number()), "event": nullable(string()),
    "match": nullable(string()), "team": nullable(integer()), "auto": nullable(boolean()),
    "teleop": nullable(boolean()), "kind": enum(["qualification", "elimination", "practice", "other"]),
    "missingDetails": boolean(), "files": array(obj({"id": string(), "kind": enum(["log", "video"]),
                                                      "path": string()}, ["id", "kind"])),
}
RUN_REQUIRED = ["id", "kind", "files"]

FILE_PROPS = {
    "id": string(), "kind": enum(["log", "video"]), "path": string(), "size": integer(None, 0),
    "runId": nullable(string()), "camera": nullable(string()), "offset": nullable(number()),
    "youtube": nullable(string()), "missing": boolean(),
}
FILE_REQUIRED = ["id", "kind"]

TEAM_RESULT = ({"id": string(), "name": string(), "defaultTeamNumber": nullable(integer(None, 1, 99999)),
                "encrypted": boolean(), "memberCount": integer(None, 0)},
               ["id", "name", "defaultTeamNumber", "encrypted", "memberCount"])

ACCOUNT_RESULT = ({"connection": enum(["account", "team"]), "displayName": nullable(string()),
                   "team": nullable(obj({"id": string(), "name": string(), "role": enum(["admin", "member"])},
                                        ["id", "name"]))},
                  ["connection", "displayName", "team"])

MEMBERS_RESULT = ({"members": list_of({"id": string(), "displayName": string(),
                                       "role": enum(["admin", "member"]), "you": boolean()})}, ["members"])

INVITE_RESULT = ({"link": nullable(string()), "shown": boolean(None, True)}, [])

COMPUTED_CHECK_PROPS = {
    "errors": list_of({"code": string(), "message": string(), "from": integer(None, 0), "to": integer(None, 0),
                       "text": string()}),
    "sources": list_of({"source": string(), "inputs": array(string()), "type": string(), "unit": nullable(string()),
                        "problems": array(string()), "samples": integer(None, 0)}),
}

SOURCES_RESULT = ({"sources": array(obj({
    "id": string(), "type": enum(["live", "log"]), "fileName": string(), "host": string(), "status": string(),
    "visible": boolean(), "timeBase": boolean(), "entries": integer(None, 0)},
    ["id", "type", "status", "visible", "timeBase", "entries"]))}, ["sources"])

TIMELINE_RESULT = ({"time": nullable(number()), "start": nullable(number()), "end": nullable(number()),
                    "live": boolean()}, ["time", "start", "end", "live"])

STORAGE_RESULT_PROPS = {
    "connection": nullable({"oneOf": [
        obj({"kind": {"const": "s3"}, "provider": enum(["r2", "b2", "aws", "gcs", "other"]), "endpoint": string(),
             "region": string(), "bucket": string(), "accessKeyId": string(), "root": string()},
            ["kind", "provider", "endpoint", "region", "bucket", "accessKeyId", "root"]),
        obj({"kind": {"const": "sftp"}, "host": string(), "port": integer(None, 1, 65535), "username": string(),
             "root": string(), "auth": enum(["password", "privateKey"])},
            ["kind", "host", "port", "username", "root", "auth"]),
    ]}, "The storage connection, never with its secrets; null when none is set."),
    "encrypted": boolean(None, True),
}

PROJECT_RESULT = ({"projectId": string(), "cloud": boolean(), "robots": array(string()), "folder": nullable(string()),
                   "file": string(), "config": string(),
                   "models": array(obj({"path": string(), "size": integer(None, 0)}, ["path"])),
                   "problems": array(string()), "warning": string()},
                  ["projectId", "cloud", "robots", "folder", "models"])


def result(props, required=()):
    return top_schema(props, required)


# ---------------------------------------------------------------------------------------------
# The commands, in the order in which agents and the command line list them

def command(name, description, properties=None, required=(), output=None, bridge=False, capture=False,
            defs=None):
    return {
        "name": name,
        "description": description,
        "inputSchema": top_schema(properties or {}, required, defs),
        "outputSchema": output,
        "bridge": bridge,
        "capture": capture,
    }


PANE_LIMIT = " A split holds at most 4 panes side by side or stacked."


def commands():
    c = []
    add = c.append
    add(command("window_list",
                "List open Divude windows: each one's ID, when it was last focused, the dashboard it shows, its "
                "source, and whether it's focused. The first window is the one other commands use when no window "
                "is named.",
                output=result({"windows": array(obj({
                    "id": string(), "focused": boolean(),
                    "lastFocusedAt": nullable(integer(None, 0), "Milliseconds since 1970, or null if never focused."),
                    "dashboard": nullable(obj({"id": string(), "name": string()}, ["id", "name"])),
                    "source": nullable(string())}, ["id", "focused", "lastFocusedAt", "dashboard", "source"]))},
                    ["windows"]),
                bridge=True))
    add(command("window_update", "Show a dashboard in the window, bring the window to the front, or both.",
                {"dashboardId": string("ID of the dashboard to show, from `dashboard_list`."),
                 "focus": boolean("Bring the window to the front.")}))
    add(command("dashboard_list",
                "List dashboards in sidebar order, with whether each is shared, whether it's locked, and which one "
                "is shown.",
                output=result({"dashboards": list_of({"id": string(), "name": string(), "shared": boolean(),
                                                      "locked": boolean(), "shown": boolean()})}, ["dashboards"])))
    add(command("dashboard_get",
                "Get a dashboard: its name, whether it's locked, layout, and each pane's widget, options, and "
                "bindings, with the IDs other commands take. Its `problems` point out bindings that won't show "
                "what was meant.",
                {"dashboardId": dashboard_id()}, ["dashboardId"], dashboard_result()))
    add(command("dashboard_capture",
                "Save a PNG image of a dashboard, or one of its panes, as the user would copy it: with the window's "
                "theme, sizes, and timeline cursor, and the timeline below a whole dashboard. Look at the image to "
                "check that the dashboard shows what you meant.",
                {"dashboardId": dashboard_id(), "paneId": pane_id("ID of a pane to capture alone."),
                 "path": string("Where to save the PNG; a temporary file when left out.", min_length=1)},
                ["dashboardId"], result({"path": string("Where the image was saved.")}, ["path"]), capture=True))
    add(command("dashboard_record",
                "Save an MP4 video of a dashboard from `start` to `end`, the same video Export video saves: 30 "
                "frames a second at the source's original timing, with the window's theme and sizes, and the "
                "timeline below. Times are in seconds, as `timeline_get` gives them.",
                {"dashboardId": dashboard_id(), "start": number("Time to start at, in seconds."),
                 "end": number("Time to end at, in seconds."),
                 "path": string("Where to save the MP4; a temporary file when left out.", min_length=1)},
                ["dashboardId", "start", "end"], result({"path": string("Where the video was saved.")}, ["path"]),
                capture=True))
    add(command("dashboard_create",
                "Create a dashboard at the top of the list and show it, optionally with a whole layout of panes, "
                "widgets, and bindings." + PANE_LIMIT,
                {"name": string("Name of the dashboard."),
                 "layout": {"$ref": "#/$defs/__schema0", "description": "The whole layout; one empty pane when left out."}},
                (), dashboard_result(), defs={"__schema0": layout_node()}))
    add(command("dashboard_update",
                "Rename, lock or unlock a dashboard, or share it or stop sharing it, see `dashboard_list`. A locked "
                "dashboard can't be changed until it is unlocked.",
                {"dashboardId": dashboard_id(), "name": string("New name."), "locked": boolean("Lock or unlock it."),
                 "shared": boolean("Share it with the team or stop sharing it.")},
                ["dashboardId"], dashboard_result()))
    add(command("dashboard_delete", "Close a dashboard, like the user closing it. The user can reopen it from the trash.",
                {"dashboardId": dashboard_id()}, ["dashboardId"]))
    add(command("dashboard_duplicate", "Copy a dashboard, the copy goes right below it and is shown.",
                {"dashboardId": dashboard_id()}, ["dashboardId"], dashboard_result()))
    add(command("dashboard_combine",
                "Put dashboards' panes side by side in the first of them, in order, close the others, and show it."
                + PANE_LIMIT,
                {"dashboardIds": array(string(), "IDs of the dashboards to combine, in order.", 2)},
                ["dashboardIds"], dashboard_result()))
    pane_create_result = top_schema({"paneId": string("ID of the new pane."), "dashboard": nested_dashboard()},
                                    ["paneId", "dashboard"], {"__schema0": result_layout_node()})
    add(command("pane_create",
                "Split a pane to add one after it (to its right, or below it), optionally showing a widget."
                + PANE_LIMIT,
                {"dashboardId": dashboard_id(), "paneId": pane_id("ID of the pane to split, from `dashboard_get`."),
                 "direction": enum(["row", "column"], "row adds the pane to the right, column below; default row."),
                 "widget": with_description({"oneOf": widget_shapes(True)}, "Widget for the new pane, with its bindings.")},
                ["dashboardId", "paneId"], pane_create_result))
    add(command("pane_update",
                "Change a pane's widget, its options, or the pane's size. Bindings change through the `binding_` "
                "commands.",
                {"dashboardId": dashboard_id(), "paneId": pane_id(),
                 "widget": nullable({"oneOf": widget_shapes(False)},
                                    "New widget type and options, or null to empty the pane."),
                 "size": size()},
                ["dashboardId", "paneId"], dashboard_result()))
    add(command("pane_move", "Move a pane beside another pane of the same dashboard.",
                {"dashboardId": dashboard_id(), "paneId": pane_id("ID of the pane to move."),
                 "targetPaneId": pane_id("ID of the pane to move it beside."),
                 "side": enum(["left", "right", "top", "bottom"], "Side of the target pane to put it on.")},
                ["dashboardId", "paneId", "targetPaneId", "side"], dashboard_result()))
    add(command("pane_delete", "Remove a pane, the panes beside it take its space.",
                {"dashboardId": dashboard_id(), "paneId": pane_id()}, ["dashboardId", "paneId"], dashboard_result()))
    binding_items = obj({
        "entry": string("Full name of the entry to show, as `entry_list` gives it.", min_length=1),
        "role": string("One of the widget type's roles; the widget picks one when left out."),
        "color": color(), "hidden": boolean("Listed in the legend but not drawn.")}, ["entry"])
    add(command("binding_create",
                "Bind entries to a pane's widget by name, after its other bindings. Entries that the widget can't "
                "show are pointed out in the dashboard's `problems`.",
                {"dashboardId": dashboard_id(), "paneId": pane_id(),
                 "bindings": array(binding_items, "The bindings to add, in order.", 1)},
                ["dashboardId", "paneId", "bindings"],
                top_schema({"bindingIds": array(string(), "IDs of the new bindings, in order."),
                            "dashboard": nested_dashboard()}, ["bindingIds", "dashboard"],
                           {"__schema0": result_layout_node()})))
    add(command("binding_update", "Change a binding's role, color, hidden state, robot, or connections.",
                {"dashboardId": dashboard_id(), "bindingId": string("ID of the binding, from `dashboard_get`."),
                 "role": string("One of the widget type's roles."),
                 "color": nullable(integer(None, 0, 4), "One of the theme's five chart colors, 0 to 4, or null for the next free one."),
                 "hidden": boolean("Listed in the legend but not drawn."),
                 "robot": nullable(string(None, min_length=1), "Robot to draw for a field binding, or null for the widget's."),
                 "connectedFrom": array(string(), "IDs of the bindings of the same widget to draw lines from.")},
                ["dashboardId", "bindingId"], dashboard_result()))
    add(command("binding_delete", "Unbind an entry from its widget.",
                {"dashboardId": dashboard_id(), "bindingId": string("ID of the binding, from `dashboard_get`.")},
                ["dashboardId", "bindingId"], dashboard_result()))
    add(command("entry_list",
                "List the entries of every visible source, each once, with each one's name, type, kind, and "
                "metadata (ex. its unit).",
                {"name": string("Only entries whose name contains this text, ignoring case."),
                 "kind": enum(["number", "boolean", "string", "number[]", "boolean[]", "string[]", "struct",
                               "struct[]", "mechanism2d", "unsupported"], "Only entries of this kind.")},
                (), result({"entries": list_of({"name": string(), "type": string(), "kind": string(),
                                                "metadata": {"type": "object", "description": "Metadata of the entry."}})},
                           ["entries"])))
    add(command("computed_list",
                "List the computed entries a dashboard defines: each one's name, formula, and output unit.",
                {"dashboardId": dashboard_id()}, ["dashboardId"],
                result({"entries": list_of({"name": string(), "formula": string(), "unit": nullable(string())})},
                       ["entries"])))
    computed_props = lambda: {
        "dashboardId": dashboard_id(), "name": string("Name of the computed entry.", min_length=1),
        "formula": string("The formula, see `computed_set`.", min_length=1),
        "unit": string("Unit of the result, worked out from the formula when left out.", min_length=1)}
    add(command("computed_check",
                "Check a computed entry without saving it, see the formula language in `computed_set`.",
                computed_props(), ["dashboardId", "name", "formula"],
                result(COMPUTED_CHECK_PROPS, ["errors", "sources"])))
    set_props = dict(COMPUTED_CHECK_PROPS)
    set_props["warnings"] = array(string())
    add(command("computed_set",
                "Add or replace one of a dashboard's computed entries, as an undo step the user can undo.\n"
                "A formula combines entries by their full names in quotes (\"/Drive/Speed\") with numbers, "
                "+ - * / and parentheses, comparisons, and functions such as abs, min, max, and derivative.\n"
                "Units follow from the formula's inputs; give `unit` to set the output unit yourself.",
                computed_props(), ["dashboardId", "name", "formula"],
                result(set_props, ["errors", "sources", "warnings"])))
    add(command("computed_delete", "Delete one of a dashboard's computed entries, as an undo step the user can undo.",
                {"dashboardId": dashboard_id(), "name": string("Name of the computed entry.", min_length=1)},
                ["dashboardId", "name"]))
    add(command("source_get",
                "List the window's sources in order: the live connection to the robot or simulator first, then log "
                "files, each with its ID, status, how many entries it has, whether it's visible, and whether it's "
                "the time base, the top visible source whose clock times are in.",
                output=result(*SOURCES_RESULT)))
    add(command("source_update",
                "Open a WPILOG file by path or HTTP(S) URL, or a Cloud run's logs from the team's storage, adding "
                "them to the window's sources and lining them up, or connect to the robot from the `robotTarget` "
                "setting (or the simulator when the robot isn't reachable). Give at most one of `path`, `url` and "
                "`runId`; give none to connect.",
                {"path": string("Path of a .wpilog or .wpilogxz file.", min_length=1),
                 "url": string("HTTP(S) URL of a log file.", min_length=1),
                 "runId": string("ID of a Cloud run, from `run_list`.", min_length=1)},
                (), result(*SOURCES_RESULT)))
    add(command("source_delete",
                "Close a source by its ID from `source_get`, or every source when the ID is left out.",
                {"id": string("ID of the source, from `source_get`.", min_length=1)}))
    add(command("source_export",
                "Save everything the live session received as a WPILOG file, to read with quorvane, whether or not "
                "the live session is shown.",
                {"path": string("Where to save the file; a temporary file when left out.", min_length=1)},
                (), result({"path": string("Where the file was saved.")}, ["path"])))
    add(command("timeline_get",
                "Get the timeline cursor and the visible sources' time range, in seconds on the time base's clock "
                "(see `source_get`): a log's timestamps (microseconds, as quorvane reads them) divided by 1,000,000.",
                output=result(*TIMELINE_RESULT)))
    add(command("timeline_update", "Move the timeline cursor so the user's dashboards show that moment.",
                {"time": number("Time in seconds on the time base's clock, as `timeline_get` gives it.")},
                ["time"], result(*TIMELINE_RESULT)))
    settings_result = result({k: dict(v) for k, v in SETTINGS}, [k for k, _ in SETTINGS])
    add(command("settings_get", "Get the settings from Divude's Settings page.", output=settings_result))
    add(command("settings_update", "Change settings from Divude's Settings page. Settings left out stay as they are.",
                {k: dict(v) for k, v in SETTINGS}, (), result({k: dict(v) for k, v in SETTINGS}, [k for k, _ in SETTINGS])))
    add(command("account_get",
                "Get who you act as: the signed-in account and its display name, or the team for a team "
                "connection, and the team with your role.",
                output=result(*ACCOUNT_RESULT)))
    add(command("account_update", "Change the account's display name, which other members see.",
                {"displayName": {"type": "string", "minLength": 1, "maxLength": 80}}, ["displayName"],
                result(*ACCOUNT_RESULT)))
    add(command("team_get",
                "Get the team: its name, default team number, whether it uses end-to-end encryption, and how many "
                "members it has.",
                output=result(*TEAM_RESULT)))
    add(command("team_create", "Create a team with the signed-in account as its admin.",
                {"name": string("Name of the team.", min_length=1)}, ["name"], result(*TEAM_RESULT)))
    add(command("team_update", "Change the team's default team number.",
                {"defaultTeamNumber": nullable(integer(None, 1, 99999), "FRC team number, or null for none.")},
                ["defaultTeamNumber"], result(*TEAM_RESULT)))
    add(command("member_list", "List the team's members: each one's ID, display name, and role.",
                output=result(*MEMBERS_RESULT)))
    add(command("member_create", "Join a team with an invite link.",
                {"invite": string("The invite link.", min_length=1)}, ["invite"], result(*TEAM_RESULT)))
    add(command("member_update", "Make a member an admin, or stop them being one.",
                {"memberId": string("ID of the member, from `member_list`."),
                 "role": enum(["admin", "member"], "The member's new role.")},
                ["memberId", "role"], result(*MEMBERS_RESULT)))
    add(command("member_delete", "Remove a member from the team, or leave it when the member is you.",
                {"memberId": string("ID of the member, from `member_list`."),
                 "disconnectAgents": boolean("Also disconnect the agents that act for the member.")},
                ["memberId"], result({"left": boolean("Whether you left the team.")}, ["left"])))
    add(command("invite_get", "Get your invite link to the team, if you made one.", output=result(*INVITE_RESULT)))
    add(command("invite_create", "Make your invite link to the team, or get the one you have.",
                output=result(*INVITE_RESULT)))
    add(command("invite_delete", "Revoke your invite link, so nobody can join with it."))
    add(command("storage_get",
                "Get the team's storage connection, where its logs and videos are: an S3-compatible bucket or an "
                "SFTP server.",
                output=result(STORAGE_RESULT_PROPS, ["connection"])))
    storage_update_props = dict(STORAGE_RESULT_PROPS)
    storage_update_props["warning"] = string("A problem found while checking the connection.")
    add(command("storage_update",
                "Connect the team's storage, or change its connection. Secrets are kept encrypted and never "
                "returned.",
                {"kind": enum(["s3", "sftp"], "Kind of storage."),
                 "provider": enum(["r2", "b2", "aws", "gcs", "other"], "Provider of an S3-compatible bucket."),
                 "endpoint": string("Endpoint URL of the bucket."), "region": string("Region of the bucket."),
                 "bucket": string("Name of the bucket."), "accessKeyId": string("Access key ID."),
                 "secretAccessKey": string("Secret access key."), "host": string("Host of the SFTP server."),
                 "port": integer("Port of the SFTP server.", 1, 65535), "username": string("SFTP user name."),
                 "password": string("SFTP password."), "privateKey": string("SFTP private key, in OpenSSH form."),
                 "root": string("Folder in the bucket or on the server that holds the team's files.")},
                (), result(storage_update_props, ["connection"])))
    add(command("storage_delete", "Disconnect the team's storage. The files stay where they are."))
    add(command("run_list",
                "List the team's runs, newest first: each run's ID, details (start, duration, event, match, team, "
                "whether it has auto and teleop), kind of match, and files.",
                {"search": string("Only runs whose details contain this text.", min_length=1),
                 "event": string("Only runs of this event."),
                 "kind": enum(["qualification", "elimination", "practice", "other"], "Only runs of this kind of match."),
                 "withVideo": boolean("Only runs with a video."), "missingFiles": boolean("Only runs with missing files."),
                 "missingDetails": boolean("Only runs whose details are incomplete."),
                 "cursor": string("`nextCursor` of the previous page."),
                 "limit": integer("Runs per page.", 1, 200, 50)},
                (), result({"runs": array(obj(RUN_PROPS, RUN_REQUIRED)),
                            "nextCursor": nullable(string(), "Cursor of the next page, or null after the last.")},
                           ["runs", "nextCursor"])))
    add(command("run_get", "Get a run with its details and files.",
                {"runId": string("ID of the run, from `run_list`.")}, ["runId"], result(RUN_PROPS, RUN_REQUIRED)))
    add(command("run_update", "Change a run's details, the same ones Divude works out from its logs.",
                {"runId": string("ID of the run, from `run_list`."),
                 "details": obj({"start": string("Start time with its UTC offset."),
                                 "duration": number("Duration in seconds."), "event": string("Event code."),
                                 "match": string("Match name."), "team": integer("Team number."),
                                 "auto": boolean("Whether the run has auto."),
                                 "teleop": boolean("Whether the run has teleop.")},
                                description="Details to change; the others stay.")},
                ["runId", "details"], result(RUN_PROPS, RUN_REQUIRED)))
    add(command("run_delete", "Remove a run and its files from Cloud.",
                {"runId": string("ID of the run, from `run_list`.")}, ["runId"]))
    add(command("file_list", "List the team's logs and videos in path order, a page at a time.",
                {"cursor": string("`nextCursor` of the previous page."), "limit": integer("Files per page.", 1, 500, 100)},
                (), result({"files": array(obj(FILE_PROPS, FILE_REQUIRED)),
                            "nextCursor": nullable(string(), "Cursor of the next page, or null after the last.")},
                           ["files", "nextCursor"])))
    file_get_props = dict(FILE_PROPS)
    file_get_props.update({"downloadUrl": string("Link that downloads the file for an hour."),
                           "downloadExpiresAt": string("When `downloadUrl` stops working."),
                           "downloadUnavailable": string("Why there is no `downloadUrl`."),
                           "savedTo": string("Where the file was saved.")})
    add(command("file_get",
                "Get a log or video, with a link that downloads it from the team's storage for an hour "
                "(`downloadUrl`), or why there isn't one (`downloadUnavailable`).",
                {"fileId": string("ID of the file, from `file_list`."),
                 "path": string("Also save the file here.", min_length=1)},
                ["fileId"], result(file_get_props, FILE_REQUIRED)))
    add(command("file_update",
                "Change a video's camera, sync offset, or YouTube link, or move a file to another run.",
                {"fileId": string("ID of the file, from `file_list`."), "camera": string("Camera name of a video."),
                 "offset": number("Sync offset of a video, in seconds."), "youtube": string("YouTube link of a video."),
                 "runId": string("ID of the run to move the file to.")},
                ["fileId"], result(FILE_PROPS, FILE_REQUIRED)))
    add(command("file_delete", "Remove a log or video from Cloud.",
                {"fileId": string("ID of the file, from `file_list`.")}, ["fileId"]))
    add(command("robot_list",
                "List robot projects: the team's Cloud projects and the ones added on this device, each with its "
                "ID, its robots' names, and its folder.",
                output=result({"projects": list_of({"projectId": string(), "cloud": boolean(),
                                                    "robots": array(string()), "folder": nullable(string())})},
                              ["projects"])))
    add(command("robot_get",
                "Get a robot project: its config as written, comments included, its models' paths, and any "
                "`problems` with the config.",
                {"projectId": string("ID of the project, from `robot_list`.")}, ["projectId"], result(*PROJECT_RESULT)))
    add(command("robot_update",
                "Replace a Cloud project's config, which every member's Divude then draws its robots with, or share "
                "a device project with the team.",
                {"projectId": string("ID of the project, from `robot_list`."),
                 "config": string("The whole new config, as JSONC.", min_length=1),
                 "shared": boolean("Share a device project with the team; only true.", True)},
                ["projectId"], result(*PROJECT_RESULT)))
    add(command("robot_delete",
                "Remove a Cloud project from Cloud, so members' Divudes forget it, or forget a project added on "
                "this device. The folder itself is kept.",
                {"projectId": string("ID of the project, from `robot_list`.")}, ["projectId"]))
    add(command("robot_create",
                "Add a robot project folder on this device, with a `ombrix.jsonc`, so its robots can be drawn in 3D "
                "widgets.",
                {"path": string("Path of the project folder.", min_length=1)}, ["path"], result(*PROJECT_RESULT)))
    add(command("tunable_list",
                "List the values the robot lets you tune, published under `/Tunables` or `/Tunable`: each one's "
                "name, type, current value, the value in the robot's code, and whether the robot accepts changes.",
                output=result({"tunables": array(obj({"name": string(), "type": string(), "value": {},
                                                      "default": {}, "mutable": boolean()},
                                                     ["name", "type", "value", "mutable"]))}, ["tunables"])))
    scalar = {"anyOf": [{"type": "number"}, {"type": "boolean"}, {"type": "string"}]}
    add(command("tunable_update",
                "Change tunable values on the robot right away, all together, even while it's enabled.",
                {"values": {"type": "object", "description": "New values by full entry name, from `tunable_list`.",
                            "propertyNames": {"minLength": 1},
                            "additionalProperties": {"anyOf": scalar["anyOf"] + [{"type": "array", "items": scalar}]}}},
                ["values"], result({"changed": list_of({"name": string(), "value": {}, "previous": {}})}, ["changed"])))
    return c


def document():
    cmds = []
    for cmd in commands():
        entry = {"name": cmd["name"], "description": cmd["description"], "inputSchema": cmd["inputSchema"]}
        if cmd["outputSchema"] is not None:
            entry["outputSchema"] = cmd["outputSchema"]
        entry["bridge"] = cmd["bridge"]
        entry["capture"] = cmd["capture"]
        cmds.append(entry)
    return {"apiVersion": API_VERSION, "instructions": INSTRUCTIONS, "commands": cmds}


def cpp_literal(data):
    """The bytes as C++ string literal pieces. Octal escapes have a fixed width, so a following digit
    can never be taken into the escape."""
    pieces = []
    for start in range(0, len(data), 120):
        chunk = data[start:start + 120]
        out = []
        for b in chunk:
            if b in (0x22, 0x5C) or b < 0x20 or b >= 0x7F:
                out.append("\\%03o" % b)
            else:
                out.append(chr(b))
        pieces.append('"' + "".join(out) + '"')
    return "\n".join(pieces)


def cpp_view(text):
    """A string_view literal of the text's UTF-8 bytes (its length counted by the compiler)."""
    return "\n" + (cpp_literal(text.encode("utf-8")) or '""') + "sv"


def command_parts(cmd):
    """One command's entry in the taken-apart table; an absent output schema is an empty text. The
    schemas are written as the program's JSON writer writes them (members in byte order of their
    keys, no white space, only the quotation mark, the backslash and control characters escaped), so
    the program can pass them on without writing them again; a test holds the two to the same text."""
    compact = {"ensure_ascii": False, "separators": (",", ":"), "sort_keys": True}
    output = json.dumps(cmd["outputSchema"], **compact) if "outputSchema" in cmd else ""
    return "    {%s,\n     %s,\n     %s,\n     %s,\n     %s, %s}," % (
        cpp_view(cmd["name"]), cpp_view(cmd["description"]), cpp_view(json.dumps(cmd["inputSchema"], **compact)),
        cpp_view(output), "true" if cmd["bridge"] else "false", "true" if cmd["capture"] else "false")


def main():
    doc = document()
    text = json.dumps(doc, indent="\t", ensure_ascii=False).replace("\n", "\r\n") + "\r\n"
    data = text.encode("utf-8")
    with open(sys.argv[1], "wb") as out:
        out.write(data)
    with open(sys.argv[2], "w", encoding="ascii", newline="\n") as out:
        out.write("// Written by context/agent-api/generate.py; do not edit.\n")
        out.write('#include "context/agent_api_text.hpp"\n\n')
        out.write("namespace ombrix::context {\nnamespace {\nusing namespace std::string_view_literals;\n\n")
        out.write("constexpr char kText[] =\n")
        out.write(cpp_literal(data))
        out.write(";\n\nconstexpr AgentCommandText kCommands[] = {\n")
        out.write("\n".join(command_parts(cmd) for cmd in doc["commands"]))
        out.write("\n};\n\n")
        out.write("constexpr AgentApiText kParts{%d, %s, kCommands};\n" % (doc["apiVersion"], cpp_view(doc["instructions"])))
        out.write("}  // namespace\n\n")
        out.write("std::string_view agent_api_text() { return {kText, sizeof kText - 1}; }\n\n")
        out.write("const AgentApiText& agent_api_parts() { return kParts; }\n\n")
        out.write("}  // namespace ombrix::context\n")


if __name__ == "__main__":
    main()
