"""Json: parses a 13 KB JSON text, a log of user-interface operations, into
objects, arrays, strings, numbers and literals, one character at a time.
Measures string operations (one-character substrings, comparisons,
concatenation), method calls and allocation."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402
from support import Vector  # noqa: E402


class JsonValue:
    def is_object(self):
        return False

    def is_array(self):
        return False

    def is_number(self):
        return False

    def is_string(self):
        return False

    def is_boolean(self):
        return False

    def is_true(self):
        return False

    def is_false(self):
        return False

    def is_null(self):
        return False

    def as_object(self):
        raise RuntimeError("Not an object: " + self.to_string())

    def as_array(self):
        raise RuntimeError("Not an array: " + self.to_string())

    def as_string(self):
        raise RuntimeError("Not a string: " + self.to_string())


class JsonArray(JsonValue):
    def __init__(self):
        self.values = Vector()

    def add(self, value):
        if value is None:
            raise RuntimeError("value is null")
        self.values.append(value)
        return self

    def size(self):
        return self.values.size()

    def get(self, i):
        return self.values.at(i)

    def is_array(self):
        return True

    def as_array(self):
        return self

    def to_string(self):
        return "array"


class JsonLiteral(JsonValue):
    def __init__(self, value):
        self.value = value
        self.null = value == "null"
        self.yes = value == "true"
        self.no = value == "false"

    def to_string(self):
        return self.value

    def is_null(self):
        return self.null

    def is_true(self):
        return self.yes

    def is_false(self):
        return self.no

    def is_boolean(self):
        return self.yes or self.no


NULL, TRUE, FALSE = JsonLiteral("null"), JsonLiteral("true"), JsonLiteral("false")


class JsonNumber(JsonValue):
    def __init__(self, text):
        if text is None:
            raise RuntimeError("string is null")
        self.text = text

    def to_string(self):
        return self.text

    def is_number(self):
        return True


class JsonString(JsonValue):
    def __init__(self, text):
        self.text = text

    def to_string(self):
        return self.text

    def is_string(self):
        return True

    def as_string(self):
        return self.text


def hash_slot_for(name):
    n = len(name)
    if n == 0:
        return 0
    return (n * 31 + ord(name[0]) * 7 + ord(name[n - 1])) % 32


class HashIndexTable:
    """Remembers the position of the last name added for each of 32 hash
    slots, so that most lookups in an object need no search."""

    def __init__(self):
        self.slots = [0] * 32

    def add(self, name, index):
        """Positions from 0 to 253 are kept, stored plus one; 0 means none."""
        slot = hash_slot_for(name)
        if index < 254:
            self.slots[slot] = index + 1
        else:
            self.slots[slot] = 0

    def get(self, name):
        return self.slots[hash_slot_for(name)] - 1


class JsonObject(JsonValue):
    def __init__(self):
        self.names = Vector()
        self.values = Vector()
        self.table = HashIndexTable()

    def add(self, name, value):
        if name is None:
            raise RuntimeError("name is null")
        if value is None:
            raise RuntimeError("value is null")
        self.table.add(name, self.names.size())
        self.names.append(name)
        self.values.append(value)
        return self

    def index_of(self, name):
        index = self.table.get(name)
        if index != -1 and self.names.at(index) == name:
            return index
        for i in range(self.names.size() - 1, -1, -1):
            if self.names.at(i) == name:
                return i
        return -1

    def get(self, name):
        if name is None:
            raise RuntimeError("name is null")
        index = self.index_of(name)
        if index == -1:
            return None
        return self.values.at(index)

    def size(self):
        return self.names.size()

    def is_empty(self):
        return self.names.is_empty()

    def is_object(self):
        return True

    def as_object(self):
        return self

    def to_string(self):
        return "object"


ESCAPES = {'"': '"', "/": "/", "\\": "\\", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


class Parser:
    """A parser over a string; current is the character at index, None at
    the end of the text."""

    def __init__(self, text):
        self.input = text
        self.index = -1
        self.line = 1
        self.column = 0
        self.current = None
        self.capture_buffer = ""
        self.capture_start = -1

    def parse(self):
        self.read()
        self.skip_white_space()
        result = self.read_value()
        self.skip_white_space()
        if not self.is_end_of_text():
            self.error("Unexpected character")
        return result

    def read_value(self):
        c = self.current
        if c == "n":
            return self.read_null()
        if c == "t":
            return self.read_true()
        if c == "f":
            return self.read_false()
        if c == '"':
            return self.read_string()
        if c == "[":
            return self.read_array()
        if c == "{":
            return self.read_object()
        if c == "-" or self.is_digit():
            return self.read_number()
        self.expected("value")

    def read_array(self):
        self.read()
        array = JsonArray()
        self.skip_white_space()
        if self.read_char("]"):
            return array
        while True:
            self.skip_white_space()
            array.add(self.read_value())
            self.skip_white_space()
            if not self.read_char(","):
                break
        if not self.read_char("]"):
            self.expected("',' or ']'")
        return array

    def read_object(self):
        self.read()
        obj = JsonObject()
        self.skip_white_space()
        if self.read_char("}"):
            return obj
        while True:
            self.skip_white_space()
            name = self.read_name()
            self.skip_white_space()
            if not self.read_char(":"):
                self.expected("':'")
            self.skip_white_space()
            obj.add(name, self.read_value())
            self.skip_white_space()
            if not self.read_char(","):
                break
        if not self.read_char("}"):
            self.expected("',' or '}'")
        return obj

    def read_name(self):
        if self.current != '"':
            self.expected("name")
        return self.read_string_internal()

    def read_null(self):
        self.read()
        self.read_required_char("u")
        self.read_required_char("l")
        self.read_required_char("l")
        return NULL

    def read_true(self):
        self.read()
        self.read_required_char("r")
        self.read_required_char("u")
        self.read_required_char("e")
        return TRUE

    def read_false(self):
        self.read()
        self.read_required_char("a")
        self.read_required_char("l")
        self.read_required_char("s")
        self.read_required_char("e")
        return FALSE

    def read_required_char(self, ch):
        if not self.read_char(ch):
            self.expected("'" + ch + "'")

    def read_string(self):
        return JsonString(self.read_string_internal())

    def read_string_internal(self):
        self.read()
        self.start_capture()
        while self.current != '"':
            if self.current == "\\":
                self.pause_capture()
                self.read_escape()
                self.start_capture()
            elif self.current is None:
                self.expected("'\"'")
            else:
                self.read()
        s = self.end_capture()
        self.read()
        return s

    def read_escape(self):
        self.read()
        e = ESCAPES.get(self.current)
        if e is None:
            self.expected("valid escape sequence")
        self.capture_buffer = self.capture_buffer + e
        self.read()

    def read_number(self):
        self.start_capture()
        self.read_char("-")
        first_digit = self.current
        if not self.read_digit():
            self.expected("digit")
        if first_digit != "0":
            while self.read_digit():
                pass
        self.read_fraction()
        self.read_exponent()
        return JsonNumber(self.end_capture())

    def read_fraction(self):
        if not self.read_char("."):
            return False
        if not self.read_digit():
            self.expected("digit")
        while self.read_digit():
            pass
        return True

    def read_exponent(self):
        if not self.read_char("e") and not self.read_char("E"):
            return False
        if not self.read_char("+"):
            self.read_char("-")
        if not self.read_digit():
            self.expected("digit")
        while self.read_digit():
            pass
        return True

    def read_char(self, ch):
        if self.current != ch:
            return False
        self.read()
        return True

    def read_digit(self):
        if not self.is_digit():
            return False
        self.read()
        return True

    def skip_white_space(self):
        while self.is_white_space():
            self.read()

    def read(self):
        if self.current == "\n":
            self.line += 1
            self.column = 0
        i = self.index + 1
        self.index = i
        self.column += 1
        if i < len(self.input):
            self.current = self.input[i]
        else:
            self.current = None

    def start_capture(self):
        self.capture_start = self.index

    def pause_capture(self):
        self.capture_buffer = self.capture_buffer + self.input[self.capture_start:self.index]
        self.capture_start = -1

    def end_capture(self):
        if self.capture_buffer == "":
            captured = self.input[self.capture_start:self.index]
        else:
            self.capture_buffer = self.capture_buffer + self.input[self.capture_start:self.index]
            captured = self.capture_buffer
            self.capture_buffer = ""
        self.capture_start = -1
        return captured

    def expected(self, what):
        if self.is_end_of_text():
            self.error("Unexpected end of input")
        self.error("Expected " + what)

    def error(self, message):
        raise RuntimeError("%s at line %d, column %d" % (message, self.line, self.column))

    def is_white_space(self):
        c = self.current
        return c == " " or c == "\t" or c == "\n" or c == "\r"

    def is_digit(self):
        c = self.current
        return (c == "0" or c == "1" or c == "2" or c == "3" or c == "4"
                or c == "5" or c == "6" or c == "7" or c == "8" or c == "9")

    def is_end_of_text(self):
        return self.current is None


TEXT = r'''{"head":{"requestCounter":4,"url":"http:\/\/example.org/app/path?x=1&y=2","cid":null},"operations":[
["set","w35",{"zIndex":-287}],
["set","w268",{"text":"Save","bounds":[542,658,674,516]}],
["destroy","w112"],
["listen","w55",{"DefaultSelection":false}],
["create","w101","rwt.widgets.Label",{"parent":"w10","style":["V_SCROLL","H_SCROLL","SINGLE"],"bounds":[0,0,192,75],"tabIndex":-1,"clientArea":[0,0,182,441],"font":[["Verdana","Helvetica","sans-serif"],13,false,true]}],
["listen","w117",{"MouseDown":false}],
["set","w19",{"image":null}],
["create","w102","rwt.widgets.Shell",{"parent":"w85","style":["PUSH"],"bounds":[0,0,228,321],"tabIndex":-1,"clientArea":[0,0,818,154]}],
["set","w225",{"customVariant":"variant_menu"}],
["destroy","w135"],
["destroy","w192"],
["create","w103","rwt.widgets.Menu",{"parent":"w145","style":["PUSH"],"bounds":[0,0,837,318],"tabIndex":-1,"clientArea":[0,0,891,396]}],
["listen","w89",{"DefaultSelection":true}],
["listen","w287",{"Selection":true}],
["call","w212","select",{"index":38}],
["listen","w33",{"MouseDown":true}],
["call","w105","scrollTo",{"index":9}],
["call","w19","select",{"index":44}],
["destroy","w115"],
["destroy","w28"],
["call","w245","setFocus",{"index":23}],
["create","w104","rwt.widgets.Button",{"parent":"w57","style":["PUSH","BORDER","NONE"],"bounds":[0,0,872,537],"tabIndex":-1,"clientArea":[0,0,722,186],"font":[["Verdana","Helvetica","sans-serif"],13,false,false]}],
["call","w82","setFocus",{"index":27}],
["create","w105","rwt.widgets.Table",{"parent":"w51","style":["H_SCROLL"],"bounds":[0,0,65,363],"tabIndex":-1,"clientArea":[0,0,218,59],"font":[["Verdana","Helvetica","sans-serif"],14,false,true],"scale":8.5E+3}],
["call","w258","select",{}],
["set","w69",{"foreground":[22,149,119,255]}],
["set","w33",{"activeControl":"w64"}],
["call","w22","scrollTo",{"index":25}],
["create","w106","rwt.widgets.Label",{"parent":"w201","style":["V_SCROLL","NONE","PUSH"],"bounds":[0,0,561,509],"tabIndex":-1,"clientArea":[0,0,137,249],"scale":0.07e1}],
["set","w173",{"visibility":true,"enabled":false}],
["set","w280",{"image":null,"zIndex":-315,"text":"Name:","visibility":true}],
["destroy","w265"],
["set","w88",{"foreground":[34,86,171,255],"enabled":false}],
["create","w107","rwt.widgets.Label",{"parent":"w224","style":["SINGLE","H_SCROLL"],"bounds":[0,0,491,140],"tabIndex":-1,"clientArea":[0,0,353,383],"font":[["Verdana","Helvetica","sans-serif"],11,false,false]}],
["listen","w295",{"Selection":true}],
["create","w108","rwt.widgets.Menu",{"parent":"w96","style":["SINGLE"],"bounds":[0,0,477,40],"tabIndex":-1,"clientArea":[0,0,97,238]}],
["create","w109","rwt.widgets.Scale",{"parent":"w114","style":["V_SCROLL","PUSH","SINGLE"],"bounds":[0,0,345,386],"tabIndex":-1,"clientArea":[0,0,622,416]}],
["set","w170",{"activeControl":"w166","zIndex":-27}],
["call","w21","setFocus",{}],
["destroy","w268"],
["set","w289",{"enabled":false,"image":null}],
["call","w72","scrollTo",{}],
["listen","w13",{"DefaultSelection":true}],
["destroy","w135"],
["listen","w46",{"Modify":true}],
["call","w171","select",{"index":15}],
["call","w147","setFocus",{}],
["listen","w213",{"MouseDown":true}],
["create","w110","rwt.widgets.Composite",{"parent":"w185","style":["BORDER"],"bounds":[0,0,245,124],"tabIndex":-1,"clientArea":[0,0,323,169]}],
["listen","w237",{"MouseDown":true}],
["set","w261",{"bounds":[1007,725,708,558],"image":null}],
["destroy","w223"],
["listen","w148",{"MouseDown":true}],
["destroy","w172"],
["set","w259",{"customVariant":"variant_scale","bounds":[35,749,907,96],"enabled":false}],
["set","w2",{"text":"cr\rlf\b\f","image":null}],
["call","w48","scrollTo",{}],
["create","w111","rwt.widgets.Label",{"parent":"w271","style":["NONE"],"bounds":[0,0,996,560],"tabIndex":-1,"clientArea":[0,0,785,197]}],
["call","w173","scrollTo",{}],
["set","w91",{"enabled":false,"opacity":0.795,"customVariant":"variant_label"}],
["destroy","w17"],
["set","w143",{"customVariant":"variant_canvas","visibility":false}],
["call","w25","select",{"index":27}],
["create","w112","rwt.widgets.Scale",{"parent":"w242","style":["SINGLE"],"bounds":[0,0,697,236],"tabIndex":-1,"clientArea":[0,0,470,26]}],
["create","w113","rwt.widgets.Canvas",{"parent":"w34","style":["SINGLE","BORDER","H_SCROLL"],"bounds":[0,0,141,8],"tabIndex":-1,"clientArea":[0,0,822,207],"font":[["Verdana","Helvetica","sans-serif"],14,false,true]}],
["create","w114","rwt.widgets.Canvas",{"parent":"w81","style":["H_SCROLL","PUSH"],"bounds":[0,0,32,510],"tabIndex":-1,"clientArea":[0,0,249,580]}],
["set","w80",{"enabled":false,"customVariant":"variant_scale","activeControl":"w151"}],
["set","w265",{"foreground":[150,245,51,255],"visibility":true}],
["call","w36","setFocus",{}],
["create","w115","rwt.widgets.Text",{"parent":"w147","style":["H_SCROLL","SINGLE","BORDER"],"bounds":[0,0,903,104],"tabIndex":-1,"clientArea":[0,0,2,450],"font":[["Verdana","Helvetica","sans-serif"],13,false,false]}],
["listen","w69",{"MouseDown":false}],
["set","w287",{"bounds":[345,150,447,318]}],
["create","w116","rwt.widgets.Scale",{"parent":"w245","style":["H_SCROLL"],"bounds":[0,0,859,321],"tabIndex":-1,"clientArea":[0,0,76,159]}],
["create","w117","rwt.widgets.Shell",{"parent":"w90","style":["H_SCROLL","V_SCROLL","BORDER"],"bounds":[0,0,768,137],"tabIndex":-1,"clientArea":[0,0,170,484],"font":[["Verdana","Helvetica","sans-serif"],9,false,true]}],
["destroy","w76"],
["set","w4",{"bounds":[820,794,888,113]}],
["set","w203",{"text":"Ok","bounds":[1072,239,373,528]}],
["create","w118","rwt.widgets.Canvas",{"parent":"w65","style":["V_SCROLL"],"bounds":[0,0,215,502],"tabIndex":-1,"clientArea":[0,0,674,577],"scale":3.0E+1}],
["listen","w234",{"Selection":false}],
["create","w119","rwt.widgets.Menu",{"parent":"w114","style":["SINGLE"],"bounds":[0,0,674,37],"tabIndex":-1,"clientArea":[0,0,708,152],"font":[["Verdana","Helvetica","sans-serif"],10,false,false],"scale":0.0E+2}],
["set","w153",{"zIndex":-60,"foreground":[29,156,43,255]}],
["set","w41",{"text":"Line one\nLine two"}],
["create","w120","rwt.widgets.Composite",{"parent":"w147","style":["BORDER","SINGLE"],"bounds":[0,0,551,207],"tabIndex":-1,"clientArea":[0,0,924,218]}],
["create","w121","rwt.widgets.Scale",{"parent":"w65","style":["BORDER"],"bounds":[0,0,913,416],"tabIndex":-1,"clientArea":[0,0,17,532],"font":[["Verdana","Helvetica","sans-serif"],14,false,false]}],
["create","w122","rwt.widgets.Table",{"parent":"w262","style":["NONE"],"bounds":[0,0,117,570],"tabIndex":-1,"clientArea":[0,0,952,443]}],
["call","w38","scrollTo",{"index":7}],
["create","w123","rwt.widgets.Tree",{"parent":"w76","style":["H_SCROLL","NONE","SINGLE"],"bounds":[0,0,135,366],"tabIndex":-1,"clientArea":[0,0,541,61]}],
["listen","w231",{"DefaultSelection":true}],
["set","w8",{"zIndex":-45}],
["create","w124","rwt.widgets.Shell",{"parent":"w49","style":["PUSH"],"bounds":[0,0,272,252],"tabIndex":-1,"clientArea":[0,0,31,259],"font":[["Verdana","Helvetica","sans-serif"],13,false,true]}],
["set","w218",{"zIndex":-51,"visibility":true}],
["set","w21",{"zIndex":-271,"customVariant":"variant_text","image":null}],
["destroy","w155"],
["destroy","w172"],
["destroy","w278"],
["set","w36",{"zIndex":-105,"text":"Line one\nLine two","enabled":true,"opacity":0.254}],
["set","w51",{"enabled":true,"text":"Ok","visibility":true}],
["create","w125","rwt.widgets.Menu",{"parent":"w214","style":["SINGLE"],"bounds":[0,0,493,23],"tabIndex":-1,"clientArea":[0,0,475,440],"font":[["Verdana","Helvetica","sans-serif"],12,false,false]}],
["create","w126","rwt.widgets.Canvas",{"parent":"w161","style":["BORDER"],"bounds":[0,0,935,375],"tabIndex":-1,"clientArea":[0,0,640,468],"scale":0.00e1}],
["call","w128","setFocus",{}],
["create","w127","rwt.widgets.Button",{"parent":"w253","style":["NONE","V_SCROLL"],"bounds":[0,0,902,577],"tabIndex":-1,"clientArea":[0,0,989,457],"font":[["Verdana","Helvetica","sans-serif"],9,false,true]}],
["call","w150","setFocus",{}],
["call","w272","setFocus",{"index":26}],
["call","w119","select",{}],
["set","w109",{"customVariant":"variant_scale"}],
["set","w144",{"text":"C:\\temp\\x"}],
["create","w128","rwt.widgets.Menu",{"parent":"w90","style":["SINGLE","H_SCROLL","BORDER"],"bounds":[0,0,272,506],"tabIndex":-1,"clientArea":[0,0,849,201],"font":[["Verdana","Helvetica","sans-serif"],14,false,false]}],
["set","w158",{"text":"cr\rlf\b\f"}],
["destroy","w128"],
["set","w191",{"enabled":true,"bounds":[1086,24,183,524]}],
["set","w231",{"zIndex":-172,"opacity":0.726,"enabled":true}],
["call","w141","setFocus",{"index":48}],
["listen","w132",{"MouseDown":true}],
["destroy","w155"],
["create","w129","rwt.widgets.Shell",{"parent":"w58","style":["PUSH","V_SCROLL"],"bounds":[0,0,999,326],"tabIndex":-1,"clientArea":[0,0,94,133]}],
["create","w130","rwt.widgets.Scale",{"parent":"w126","style":["NONE","SINGLE","V_SCROLL"],"bounds":[0,0,695,282],"tabIndex":-1,"clientArea":[0,0,197,250],"font":[["Verdana","Helvetica","sans-serif"],14,false,false]}],
["listen","w157",{"MouseDown":false}],
["destroy","w110"],
["create","w131","rwt.widgets.Scale",{"parent":"w288","style":["BORDER"],"bounds":[0,0,934,262],"tabIndex":-1,"clientArea":[0,0,105,33],"font":[["Verdana","Helvetica","sans-serif"],13,false,true]}],
["create","w132","rwt.widgets.Scale",{"parent":"w115","style":["V_SCROLL","NONE","PUSH"],"bounds":[0,0,708,322],"tabIndex":-1,"clientArea":[0,0,87,277],"font":[["Verdana","Helvetica","sans-serif"],11,false,true]}],
["create","w133","rwt.widgets.Button",{"parent":"w145","style":["BORDER","SINGLE"],"bounds":[0,0,837,62],"tabIndex":-1,"clientArea":[0,0,146,556]}],
["create","w134","rwt.widgets.Label",{"parent":"w94","style":["SINGLE","PUSH","H_SCROLL"],"bounds":[0,0,203,520],"tabIndex":-1,"clientArea":[0,0,645,407]}],
["destroy","w199"],
["create","w135","rwt.widgets.Label",{"parent":"w192","style":["SINGLE","V_SCROLL","NONE"],"bounds":[0,0,968,562],"tabIndex":-1,"clientArea":[0,0,723,559],"font":[["Verdana","Helvetica","sans-serif"],12,false,true],"scale":0.0E+1}],
["set","w208",{"image":null,"visibility":true,"opacity":0.394}],
["set","w115",{"image":null,"opacity":0.898,"customVariant":"variant_menu"}],
["set","w218",{"bounds":[273,84,137,518],"image":null,"enabled":false,"foreground":[112,212,58,255]}],
["create","w136","rwt.widgets.Table",{"parent":"w21","style":["NONE","BORDER","H_SCROLL"],"bounds":[0,0,721,238],"tabIndex":-1,"clientArea":[0,0,788,197]}],
["create","w137","rwt.widgets.Shell",{"parent":"w113","style":["V_SCROLL"],"bounds":[0,0,429,235],"tabIndex":-1,"clientArea":[0,0,387,177]}],
["create","w138","rwt.widgets.Composite",{"parent":"w41","style":["BORDER","V_SCROLL"],"bounds":[0,0,299,220],"tabIndex":-1,"clientArea":[0,0,639,590],"font":[["Verdana","Helvetica","sans-serif"],9,false,false]}],
["create","w139","rwt.widgets.Button",{"parent":"w164","style":["NONE","H_SCROLL"],"bounds":[0,0,924,416],"tabIndex":-1,"clientArea":[0,0,316,187],"font":[["Verdana","Helvetica","sans-serif"],14,false,false]}],
["listen","w173",{"DefaultSelection":true}],
["set","w182",{"image":null,"customVariant":"variant_menu","foreground":[175,226,70,255],"visibility":true}],
["set","w251",{"image":null,"enabled":false}],
["listen","w295",{"FocusIn":true}],
["create","w140","rwt.widgets.Tree",{"parent":"w226","style":["V_SCROLL","SINGLE","NONE"],"bounds":[0,0,900,499],"tabIndex":-1,"clientArea":[0,0,162,228],"scale":6.7E+3}],
["call","w217","select",{"index":24}],
["create","w141","rwt.widgets.Text",{"parent":"w248","style":["H_SCROLL","PUSH","SINGLE"],"bounds":[0,0,560,201],"tabIndex":-1,"clientArea":[0,0,555,220]}],
["set","w119",{"text":"Save"}],
["create","w142","rwt.widgets.Canvas",{"parent":"w180","style":["NONE"],"bounds":[0,0,780,589],"tabIndex":-1,"clientArea":[0,0,760,203]}],
["set","w27",{"foreground":[241,245,212,255]}],
["create","w143","rwt.widgets.Text",{"parent":"w291","style":["H_SCROLL"],"bounds":[0,0,216,247],"tabIndex":-1,"clientArea":[0,0,7,9]}],
["set","w71",{"visibility":true}],
["destroy","w259"],
["create","w144","rwt.widgets.Canvas",{"parent":"w103","style":["V_SCROLL","PUSH"],"bounds":[0,0,826,64],"tabIndex":-1,"clientArea":[0,0,281,564]}],
["create","w145","rwt.widgets.Menu",{"parent":"w3","style":["BORDER","NONE"],"bounds":[0,0,37,125],"tabIndex":-1,"clientArea":[0,0,623,65]}],
["listen","w134",{"MouseDown":false}],
["listen","w140",{"MouseDown":true}],
["set","w262",{"customVariant":"variant_composite"}],
["create","w146","rwt.widgets.Table",{"parent":"w1","style":["PUSH","NONE","BORDER"],"bounds":[0,0,260,397],"tabIndex":-1,"clientArea":[0,0,718,254]}],
["listen","w217",{"FocusIn":false}],
["create","w147","rwt.widgets.Button",{"parent":"w112","style":["NONE"],"bounds":[0,0,103,394],"tabIndex":-1,"clientArea":[0,0,625,582]}],
["set","w260",{"customVariant":"variant_text","zIndex":-40,"visibility":false}],
["create","w148","rwt.widgets.Canvas",{"parent":"w44","style":["NONE","V_SCROLL"],"bounds":[0,0,270,338],"tabIndex":-1,"clientArea":[0,0,311,16]}],
["destroy","w56"],
["listen","w176",{"DefaultSelection":true}]
]}'''


def benchmark(_inner):
    return Parser(TEXT).parse()


def verify(result, _inner):
    if not result.is_object():
        return False
    obj = result.as_object()
    head, operations = obj.get("head"), obj.get("operations")
    return (head is not None and head.is_object()
            and head.as_object().get("url").as_string() == "http://example.org/app/path?x=1&y=2"
            and head.as_object().get("cid").is_null()
            and operations is not None and operations.is_array()
            and operations.as_array().size() == 156)


support.run("Json", benchmark, verify, 60, 1)
