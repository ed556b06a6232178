"""Engine model of the fake directory server: the identity-synchronization engine's extended requests
and the effective-privileges request, answered from tables that a test fills over the control port.

A request value is decoded into fields (the flat elements the client sends: texts, integers and sets
of texts). What a request gets:
- 2.16.840.1.113719.1.14.100.129 (server-specific values), fields object, server, timeout, type, count,
  names: a scripted failure for the object or for one of the names, else the table's values of
  (object, server, name). A request for one name declared a stream attribute is answered as the engine
  answers a stream read (the text "<name>=<value>"); any other as name and value pairs, one pair per
  value, in the order of the names asked for.
- 2.16.840.1.113719.1.27.100.103 (effective privileges), fields trustee, dn, names: the rights of the
  table's (trustee, dn) per name (0 for a name without a row).
- Driver lifecycle requests (state, start option, resynchronisation, cache, chunks, statistics, event
  delete, entry id, version; fields texts and numbers in request order, "object" the first text): a
  scripted failure for the object (optionally only for one OID) or, for an event delete, for the event
  id as a name; else the tables below.
- Configuration requests (fields object, server, numbers, names): .148 (extended modify) applied to the
  values table (the object named without outer dots; a scripted failure for the object or one of the
  changed names first); .131 and .133 (cache limit, read and set); .128 (password states, flags as set);
  .135 to .142 and .175 (driver passwords) recorded and answered.
Every other extended request is left to the fake's default answer. An engine latency (microseconds)
delays every answer the model gives.

Control command {"cmd": "engine", "action": ...}:
  "values"  object, server, attribute, values (list of texts), stream (bool): a table row
  "fail"    object or name, code, message, times (0: for ever), oid (only that request), after (that
            many matching requests pass first): a scripted failure
  "rights"  trustee, dn, rights ({name: rights number}): the rights of a trustee on an entry
  "latency" us: the delay of every answer
  "state"   driver, server, states (list): the states that successive state queries report, the last
            one for ever
  "start_option" driver, server, option: what .126 reports; .127 sets it
  "state_after" driver, server, oid (a state change: .168, .169 or .170), states (list): the states that
            the state queries report from that change on, as "state" sets them
  "text"    handle, text (or hex), fill and count (count copies of the one-byte text fill follow),
            fail_chunk (k: the k-th chunk request of the handle fails): a prepared text that chunk
            requests (.124) read from, piece after piece; with append (true) the text goes after the
            handle's text (a control line holds at most 64 KiB)
  "cache"   driver, handle, size: the reply of a cache read (.150)
  "stats"   driver, handle, size: the reply of a statistics request (.119)
  "entry_id" driver, id: the reply of .152 (the driver as sent)
  "version" number (32-bit) or code: the reply of .11 and .125
  "resync"  mode ("now", "late", "fail", "never"): how .164 is answered
  "command" contains, text (none: a reply naming no result), code and message (a failure): how a
            submitted command or event (.153, .154) whose texts contain `contains` is answered; rows are
            tried in the order given, a request no row takes gets a reply without a value. An answer text
            is held under a fresh handle and named in the reply with its size (0 for an empty text)
  "events"  the event lists that .63 set and .65 cleared, per driver as sent: {"events": {dn: [...]}}
  "cache_limit" driver, server, limit: what .131 reports; .133 sets it
  "password_flags" the same as "password_state" (null flags: a reply without a value)
  "password_state" driver, server, flags (the octet) or hex (the whole reply value): the reply of .45
            (server "") and .128
  "object_password" driver, numbers (list): the reply of .37, one 8-octet integer element per number
  "policy_drivers" count, policy, using, references (default 4): puts drivers cn=B<i>,cn=Set,o=system
            (i from 0), each with that many "Velkor-Policies" values; every (count / using)-th driver's
            first value names the policy (set 14), the others name policies of their own. Drivers of an
            earlier call keep their place and are overwritten, so a larger count grows the tree.
  "clear"   empties every table
  "driver_tree" puts DRIVER_TREE and SCHEMA_ENTRY into the fake's in-memory tree
  "association" server (typed), set: the driver set that .172 reports for the server ("" or absent: none,
            answered 16); .173 sets it and .174 clears it
  "replicas" server (LDAP DN), replicas ([{"partition": DN, "" for the root; "type": number}]): what the
            replica list (.19) and information (.17) requests report; AddReplica (.7) and ChangeReplica
            (.15) change it. Replica requests fail by "fail" with the partition DN as object.
  "server_version" server (typed), number or code: what .125 reports for that server
  "persist" size (a multiple of 1000: the size request answers octets that sum to size / 1000), text /
            fill / count as for "text", fail_chunk: the persistent result of .165 (chunks) and .166 (close)
  "associated_objects" base, count, drivers: puts count objects below base, each associated with every
            driver of the list
  "work_orders" base, count: puts count work orders cn=wo<i>,<base> (class "Velkor-WorkOrder"), each with
            a value for every attribute the work-order listing reads (two dependent work orders)
  "people"  base, count, prefix (default "p"): puts count people uid=<prefix><i>,<base> (class
            inetOrgPerson) at once
  "job_tree" puts JOB_TREE into the fake's in-memory tree (after "driver_tree")
  "job_status" job, server, numbers (list) or code and message: how .162 answers for the pair (three
            numbers: running state, configuration state, scheduled time; without a row a refusal)
  "job_check" job, server, numbers ([handle, amount], a "text" row holds the check's text) or code and
            message: how .163 answers for the pair (without a row [0, 0])
  "job_send" mode ("now", "late", "never"): how .159, .160 and .161 are answered; the client does not
            wait for them, so a late or missing answer must change nothing
  "entitlement_tree" (after "driver_tree") puts ENTITLEMENT_TREE and ENTITLEMENT_SCHEMA (a cn=schema that
            replaces the driver tree's), and from then on an equality search of cn=schema on ldapSyntaxes,
            attributeTypes or objectClasses matches a value by its OID and returns the whole entry, as a
            directory server does; policies (count) puts cn=E<i> below the container, each with a priority
            value, for benchmarks
  "job_discover" container, server, numbers ([handle, size], a "text" row holds the templates) or code
            and message: how .158 answers for the pair (without a row [0, 0]); the text's chunks (.124)
            are recorded like every request
  "password_check" driver, object, server (typed), version (1 or 2), numbers (list: result code, data
            handle, data size; one 8-octet integer each) or code and message (a refusal): how .177 answers
            for that check (without a row: three zeros)
Jobs are named by their DN as sent, servers by their typed dotted name.
"""

# A driver set with two drivers and a server, in this order (searches return them so).
DRIVER_TREE = [
    ("o=system", [("objectClass", ["top", "organization"]), ("o", ["system"])]),
    ("cn=Set,o=system", [("objectClass", ["top", "Velkor-DriverSet"]), ("cn", ["Set"]),
                         ("Velkor-ServerList", ["cn=srv,o=system"])]),
    ("cn=Drv,cn=Set,o=system", [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv"])]),
    ("cn=Drv2,cn=Set,o=system", [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv2"])]),
    ("cn=srv,o=system", [("objectClass", ["top", "corvelServer"]), ("cn", ["srv"])]),
]

# Two jobs below cn=Drv and two more servers. J1 runs on three servers and its definition holds every
# kind of definition the job listing rewrites; J2 has no servers and a declaration naming ISO-8859-1.
JOB_J1_XML = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<!-- job J1 -->\n<job-aggregation>\n'
    '\t<job-definition disabled="false" type="java">\n\t\t<?editor layout?>\n'
    '\t\t<description><![CDATA[nightly <run> & more]]></description>\n'
    '\t\t<configuration-values>\n\t\t\t<definitions>\n'
    '\t\t\t\t<definition attr-name="Velkor-TargetDN" name="target" type="dn-ref"><value>old.value</value>'
    '</definition>\n'
    '\t\t\t\t<definition attr-name="Velkor-TargetDN" name="novalue" type="dn-ref"/>\n'
    '\t\t\t\t<definition attr-name="Velkor-Missing" name="missing" type="dn-ref"><value>stale</value>'
    '</definition>\n'
    '\t\t\t\t<definition name="pwd" pwd-exists="true" type="password-ref"><value> k1 </value>'
    '<pwd-value>secret</pwd-value></definition>\n'
    '\t\t\t\t<definition name="pwdnovalue" type="password-ref"/>\n'
    '\t\t\t\t<definition name="plain" type="string"><value>kept &amp; &lt;safe&gt;</value></definition>\n'
    '\t\t\t</definitions>\n\t\t</configuration-values>\n\t</job-definition>\n</job-aggregation>\n')
JOB_J2_XML = (
    '<?xml version="1.0" encoding="ISO-8859-1"?>\n<job-aggregation><job-definition><configuration-values>'
    '<definitions><definition name="pwd" type="password-ref"><value>k1</value></definition></definitions>'
    '</configuration-values></job-definition></job-aggregation>')
JOB_TREE = [
    ("cn=srv2,o=system", [("objectClass", ["top", "corvelServer"]), ("cn", ["srv2"])]),
    ("cn=srv3,o=system", [("objectClass", ["top", "corvelServer"]), ("cn", ["srv3"])]),
    ("cn=J1,cn=Drv,cn=Set,o=system", [
        ("objectClass", ["top", "Velkor-Job"]), ("cn", ["J1"]),
        ("Velkor-ServerList", ["cn=srv,o=system", "cn=srv2,o=system", "cn=srv3,o=system"]),
        ("Velkor-TargetDN", ["cn=Target,o=system", "cn=Other,o=system"]), ("XmlData", [JOB_J1_XML])]),
    ("cn=J2,cn=Drv,cn=Set,o=system", [
        ("objectClass", ["top", "Velkor-Job"]), ("cn", ["J2"]), ("XmlData", [JOB_J2_XML])]),
]

# The subschema entry: enough for the value codec's syntax table and the engine's attribute caches.
# Syntax numbers: 8 integer, 21 stream, 3 case-ignore string.
SCHEMA_ENTRY = ("cn=schema", [
    ("objectClass", ["top", "subschema"]),
    ("cn", ["schema"]),
    ("ldapSyntaxes", [
        "( 2.16.840.1.113719.1.1.5.1.8 X-SKARN_SYNTAX '8' )",
        "( 2.16.840.1.113719.1.1.5.1.21 X-SKARN_SYNTAX '21' )",
        "( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )",
    ]),
    ("attributeTypes", [
        "( 2.16.840.1.113719.1.14.4.1.1 NAME 'Velkor-State' SYNTAX 2.16.840.1.113719.1.1.5.1.8 SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.2 NAME 'Velkor-ShimConfigInfo' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.3 NAME 'Velkor-ShimSecret' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
        "SINGLE-VALUE X-SKARN_HIDDEN '1' )",
        "( 2.16.840.1.113719.1.14.4.1.4 NAME 'Velkor-Values' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.16.840.1.113719.1.14.4.1.5 NAME 'Velkor-Hidden' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_HIDDEN '1' )",
        "( 2.16.840.1.113719.1.14.4.1.6 NAME 'Velkor-Shown' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_HIDDEN '0' )",
        "( 2.16.840.1.113719.1.14.4.1.7 NAME 'velkorNativeSecret' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_NAME 'Velkor:Native Secret' X-SKARN_HIDDEN '1' )",
        "( 2.16.840.1.113719.1.14.4.1.8 NAME 'Velkor-DriverId' SYNTAX 2.16.840.1.113719.1.1.5.1.8 SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.9 NAME 'Velkor-DriverVersion' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.10 NAME 'XmlData' SYNTAX 2.16.840.1.113719.1.1.5.1.21 SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.14 NAME 'Velkor-ConfigValues' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.15 NAME 'Velkor-ShimAuthID' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.16 NAME 'Velkor-ShimAuthServer' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.11 NAME 'Velkor-Policies' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.16.840.1.113719.1.14.4.1.12 NAME 'Velkor-JavaModule' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.13 NAME 'Velkor-NativeModule' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "SINGLE-VALUE )",
    ]),
])

# The entitlement policies beside DRIVER_TREE: the entitlements driver, a manifest on cn=Drv that declares
# no manifest-based entitlements, the policy set container and two policies.
ENTITLEMENT_SET = "cn=Set,o=system"
ENTITLEMENT_CONTAINER = "cn=EP," + ENTITLEMENT_SET
ENTITLEMENT_MANIFEST = ('<?xml version="1.0" encoding="UTF-8"?><manifest><capabilities>'
                        '<capability name="entitlements"/></capabilities><entitlements>'
                        '<entitlement name="Account"/><entitlement name="Group"/></entitlements></manifest>')
ENTITLEMENT_TREE = [
    ("cn=srv,o=system", [("objectClass", ["top", "corvelServer"]), ("cn", ["srv"]), ("dsRevision", ["1051063"])]),
    ("cn=Drv," + ENTITLEMENT_SET, [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv"]),
                                   ("Velkor-ConfigManifest", [ENTITLEMENT_MANIFEST])]),
    ("cn=RBE," + ENTITLEMENT_SET, [
        ("objectClass", ["top", "Velkor-Driver"]), ("cn", ["RBE"]),
        ("Velkor-JavaModule", ["com.vestrane.skarn.velkor.driver.entitlement.EntitlementServiceDriver"]),
        ("securityEquals", ["cn=admin,o=org"])]),
    (ENTITLEMENT_CONTAINER, [("objectClass", ["top", "Velkor-SharedProfileSet"]), ("cn", ["EP"]),
                             ("Velkor-SPPriority", ["cn=P1,%s#2#0" % ENTITLEMENT_CONTAINER,
                                                    "cn=P2,%s#1#0" % ENTITLEMENT_CONTAINER])]),
    ("cn=P1," + ENTITLEMENT_CONTAINER, [("objectClass", ["top", "Velkor-SharedProfile", "dynamicGroupAux"]),
                                        ("cn", ["P1"])]),
    ("cn=P2," + ENTITLEMENT_CONTAINER, [("objectClass", ["top", "Velkor-SharedProfile", "dynamicGroupAux"]),
                                        ("cn", ["P2"])]),
]
# The driver tree's subschema and what the selection criteria need: class and attribute names with
# directory-native names, attributes of the integer (27), Boolean (7) and a listless (6) syntax, two
# attributes whose names differ only in case, two classes whose "sup" point at each other, and the
# syntaxes the value codec needs for what policy creation writes (21 stream, 25 typed name, 15, 1 DN).
ENT = "2.16.840.1.113719.1.14.4.9."
ENTITLEMENT_SCHEMA = ("cn=schema", [
    ("objectClass", ["top", "subschema"]),
    ("cn", ["schema"]),
    ("ldapSyntaxes", dict(SCHEMA_ENTRY[1])["ldapSyntaxes"] + [
        "( 2.16.840.1.113719.1.1.5.1.20 X-SKARN_SYNTAX '20' )",
        "( 2.16.840.1.113719.1.1.5.1.27 X-SKARN_SYNTAX '27' )",
        "( 1.3.6.1.4.1.1466.115.121.1.7 X-SKARN_SYNTAX '7' )",
        "( 2.16.840.1.113719.1.1.5.1.6 X-SKARN_SYNTAX '6' )",
        "( 2.16.840.1.113719.1.1.5.1.25 X-SKARN_SYNTAX '25' )",
        "( 2.16.840.1.113719.1.1.5.1.15 X-SKARN_SYNTAX '15' )",
        "( 1.3.6.1.4.1.1466.115.121.1.12 X-SKARN_SYNTAX '1' )",
    ]),
    ("attributeTypes", dict(SCHEMA_ENTRY[1])["attributeTypes"] + [
        "( 2.5.4.0 NAME 'objectClass' SYNTAX 2.16.840.1.113719.1.1.5.1.20 X-SKARN_NAME 'Object Class' )",
        "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_NAME 'CN' )",
        "( 0.9.2342.19200300.100.1.3 NAME 'mail' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.5.4.13 NAME 'description' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( " + ENT + "1 NAME 'loginCount' SYNTAX 2.16.840.1.113719.1.1.5.1.27 )",
        "( " + ENT + "2 NAME 'loginDisabled' SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 )",
        "( " + ENT + "3 NAME 'faxCode' SYNTAX 2.16.840.1.113719.1.1.5.1.6 )",
        "( " + ENT + "4 NAME 'Zone' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( " + ENT + "5 NAME 'zone' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( " + ENT + "6 NAME 'Apple' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( " + ENT + "7 NAME 'orphan' SYNTAX 9.9.9.9 )",
        "( " + ENT + "10 NAME 'memberQueryURL' SYNTAX 2.16.840.1.113719.1.1.5.1.21 )",
        "( " + ENT + "11 NAME 'Velkor-SPDisplayEntitlements' SYNTAX 2.16.840.1.113719.1.1.5.1.21 )",
        "( " + ENT + "12 NAME 'Velkor-SPCachedExternalQuery' SYNTAX 2.16.840.1.113719.1.1.5.1.21 )",
        "( " + ENT + "13 NAME 'Velkor-SPUIEditorLock' SYNTAX 2.16.840.1.113719.1.1.5.1.15 )",
        "( " + ENT + "14 NAME 'Velkor-EntitlementRef' SYNTAX 2.16.840.1.113719.1.1.5.1.15 )",
        "( " + ENT + "15 NAME 'Velkor-SPPriority' SYNTAX 2.16.840.1.113719.1.1.5.1.25 )",
        "( " + ENT + "16 NAME 'member' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
        "( " + ENT + "17 NAME 'equivalentToMe' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
        "( " + ENT + "18 NAME 'excludedMember' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
        "( " + ENT + "19 NAME 'dgIdentity' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )",
        # The naming types of the people below ou=people, compared without letter case.
        "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) EQUALITY caseIgnoreMatch "
        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) EQUALITY caseIgnoreMatch "
        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.5.4.10 NAME ( 'o' 'organizationName' ) EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    ]),
    ("objectClasses", [
        "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
        "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP top STRUCTURAL MUST cn "
        "MAY ( mail $ loginCount $ Zone $ zone $ Apple $ cn $ orphan $ unknownAttr ) X-SKARN_NAME 'User' "
        "X-SKARN_NAMING 'cn' )",
        "( " + ENT + "50 NAME 'Velkor-SharedProfileSet' SUP top STRUCTURAL MAY Velkor-SPPriority )",
        "( " + ENT + "51 NAME 'Velkor-SharedProfile' SUP top STRUCTURAL MAY ( description $ memberQueryURL ) )",
        "( " + ENT + "52 NAME 'cycleA' SUP cycleB STRUCTURAL MAY loginDisabled )",
        "( " + ENT + "53 NAME 'cycleB' SUP cycleA STRUCTURAL MAY faxCode )",
    ]),
])


# Driver entitlements below ENTITLEMENT_SET (after ENTITLEMENT_TREE). cn=Drv offers, directly below it, a
# query-app entitlement Group (its cache filled), Account with fixed values, Flag without values but with
# interpretive variables and Bad (no XML); two entitlement configurations name Group's format "a" and then
# "b", a resource of another name a format that must not count. cn=Drv2's only entitlement lies two levels
# down; cn=Active Directory has no manifest. cn=Drv's GUID is binary (0xFF first).
DRV = "cn=Drv," + ENTITLEMENT_SET
DRV2 = "cn=Drv2," + ENTITLEMENT_SET
DRV_AD = "cn=Active Directory," + ENTITLEMENT_SET
DRV_GUID_HEX = "ff477569643132"
ENTITLEMENT_DRIVER_MODULE = "com.vestrane.skarn.velkor.driver.ad.ADDriverShim"


def _driver_manifest(description):
    # No manifest-based entitlements (the capability is "entitlements"), so the driver-set check passes.
    return ('<?xml version="1.0" encoding="UTF-8"?><manifest><capabilities><capability name="entitlements"/>'
            '</capabilities><entitlements><entitlement name="Group"/></entitlements>'
            '<app-description>%s</app-description></manifest>' % description)


GROUP_DEFINITION = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<entitlement conflict-resolution="union" description="Groups &amp; roles" display-name="Group Membership"'
    ' name="group">\n'
    '\t<values multi-valued="true">\n'
    '\t\t<query-app>\n'
    '\t\t\t<query-xml>\n'
    '\t\t\t\t<skarn>\n'
    '\t\t\t\t\t<input>\n'
    '\t\t\t\t\t\t<query class-name="Group" scope="subtree" note="a&amp;b&#9;&lt;&gt;&quot;">\n'
    '\t\t\t\t\t\t\t<search-class class-name="Group"/>\n'
    '\t\t\t\t\t\t\t<read-attr attr-name="cn"/>\n'
    '\t\t\t\t\t\t</query>\n'
    '\t\t\t\t\t</input>\n'
    '\t\t\t\t</skarn>\n'
    '\t\t\t</query-xml>\n'
    '\t\t\t<result-set>\n'
    '\t\t\t\t<display-name><token-attr attr-name="cn"/></display-name>\n'
    '\t\t\t\t<description><token-association/></description>\n'
    '\t\t\t\t<ent-value><token-src-dn/></ent-value>\n'
    '\t\t\t</result-set>\n'
    '\t\t</query-app>\n'
    '\t</values>\n'
    '</entitlement>\n')
ACCOUNT_DEFINITION = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<entitlement description="An account in the application">\n'
    '\t<values>\n\t\t<value>enabled</value>\n\t\t<value>disabled</value>\n\t</values>\n'
    '</entitlement>\n')
FLAG_DEFINITION = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<entitlement conflict-resolution="priority" name="flag">\n'
    '\t<interpretive-variables>text<!-- chosen by the user --><?hint size?>'
    '<variable name="reason" iv:kind="text" xmlns:iv="urn:iv">why <b>now</b><iv:note/></variable>'
    '</interpretive-variables>\n'
    '</entitlement>\n')
GROUP_CACHE = ('<items>\r\n\t<item>\r\n\t\t<item-display-name>Cached</item-display-name>\r\n'
               '\t\t<item-description>from the cache</item-description>\r\n'
               '\t\t<item-value>g0</item-value>\r\n\t</item>\r\n</items>\r\n')


def _configuration(pairs):
    return ('<?xml version="1.0" encoding="UTF-8"?><entitlement-configuration><entitlements>%s</entitlements>'
            '</entitlement-configuration>' % "".join('<entitlement dn="%s" parameter-format="%s"/>' % p
                                                     for p in pairs))


DRIVER_ENTITLEMENTS = [
    (DRV, [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv"]),
           ("Velkor-JavaModule", [ENTITLEMENT_DRIVER_MODULE]), ("Velkor-ConfigManifest", [_driver_manifest("AD")]),
           ("GUID", [{"hex": DRV_GUID_HEX}])]),
    ("cn=Group," + DRV, [("objectClass", ["top", "Velkor-Entitlement"]), ("cn", ["Group"]),
                         ("XmlData", [GROUP_DEFINITION]), ("Velkor-SPCachedExternalQuery", [GROUP_CACHE])]),
    ("cn=Account," + DRV, [("objectClass", ["top", "Velkor-Entitlement"]), ("cn", ["Account"]),
                           ("XmlData", [ACCOUNT_DEFINITION])]),
    ("cn=Flag," + DRV, [("objectClass", ["top", "Velkor-Entitlement"]), ("cn", ["Flag"]),
                        ("XmlData", [FLAG_DEFINITION])]),
    ("cn=EntitlementConfiguration," + DRV, [
        ("objectClass", ["top", "Velkor-Resource"]), ("cn", ["EntitlementConfiguration"]),
        ("Velkor-Data", [_configuration([("CN=Group," + DRV, "a"), ("cn=Account," + DRV, "list")])])]),
    ("cn=Other," + DRV, [("objectClass", ["top", "Velkor-Resource"]), ("cn", ["Other"]),
                         ("Velkor-Data", [_configuration([("cn=Group," + DRV, "other"),
                                                          ("cn=Account," + DRV, "other")])])]),
    ("cn=Library," + DRV, [("objectClass", ["top", "Velkor-Library"]), ("cn", ["Library"])]),
    ("cn=EntitlementConfiguration,cn=Library," + DRV, [
        ("objectClass", ["top", "Velkor-Resource"]), ("cn", ["EntitlementConfiguration"]),
        ("Velkor-Data", [_configuration([("CN=Group," + DRV, "b")])])]),
    (DRV2, [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv2"]),
            ("Velkor-JavaModule", [ENTITLEMENT_DRIVER_MODULE]), ("Velkor-ConfigManifest", [_driver_manifest("AD2")])]),
    ("cn=Ents," + DRV2, [("objectClass", ["top", "Velkor-Library"]), ("cn", ["Ents"])]),
    ("cn=Deep,cn=Ents," + DRV2, [("objectClass", ["top", "Velkor-Entitlement"]), ("cn", ["Deep"]),
                                 ("XmlData", [ACCOUNT_DEFINITION])]),
    (DRV_AD, [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Active Directory"]),
              ("Velkor-JavaModule", [ENTITLEMENT_DRIVER_MODULE])]),
    ("cn=Account," + DRV_AD, [("objectClass", ["top", "Velkor-Entitlement"]), ("cn", ["Account"]),
                              ("XmlData", [ACCOUNT_DEFINITION])]),
]

# Applied-entitlements documents as the policy save writes them: Group of cn=Drv with values v1 (named),
# v2 (no name child), v3 and one without a value; Account of cn=Active Directory under its stored value
# "AccountActive Directory"; a Driver without a value. The broken one does not parse.
APPLIED_VALID = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<Drivers>\n'
    '\t<Driver>\n\t\t<name>Drv</name>\n\t\t<value>Drv.Set.system</value>\n\t\t<description>AD</description>\n'
    '\t\t<Entitlement>\n\t\t\t<name>Group Membership</name>\n\t\t\t<value>GroupDrv</value>\n'
    '\t\t\t<description>Groups</description>\n\t\t\t<type>UserAgentQuery</type>\n'
    '\t\t\t<EntitlementMulti>true</EntitlementMulti>\n\t\t\t<EntitlementPackedValues>PP</EntitlementPackedValues>\n'
    '\t\t\t<EntitlementDN>Group.Drv.Set.system</EntitlementDN>\n'
    '\t\t\t<hasInterpretiveVariables>false</hasInterpretiveVariables>\n'
    '\t\t\t<GroupEntitlement>\n\t\t\t\t<name>V1</name>\n\t\t\t\t<value>v1</value>\n'
    '\t\t\t\t<description>first</description>\n\t\t\t</GroupEntitlement>\n'
    '\t\t\t<GroupEntitlement>\n\t\t\t\t<value>v2</value>\n\t\t\t</GroupEntitlement>\n'
    '\t\t\t<GroupEntitlement>\n\t\t\t\t<name>V3</name>\n\t\t\t\t<value>v3</value>\n'
    '\t\t\t\t<description></description>\n\t\t\t</GroupEntitlement>\n'
    '\t\t\t<GroupEntitlement>\n\t\t\t\t<name>none</name>\n\t\t\t\t<value></value>\n\t\t\t</GroupEntitlement>\n'
    '\t\t\t<conflict-resolution>union</conflict-resolution>\n\t\t</Entitlement>\n\t</Driver>\n'
    '\t<Driver>\n\t\t<name>Active Directory</name>\n\t\t<value>Active Directory.Set.system</value>\n'
    '\t\t<description></description>\n'
    '\t\t<Entitlement>\n\t\t\t<name>Account</name>\n\t\t\t<value>AccountActive Directory</value>\n'
    '\t\t\t<description></description>\n\t\t\t<type>InputValues</type>\n'
    '\t\t\t<EntitlementMulti>true</EntitlementMulti>\n\t\t\t<EntitlementPackedValues>PP</EntitlementPackedValues>\n'
    '\t\t\t<EntitlementDN>Account.Active Directory.Set.system</EntitlementDN>\n'
    '\t\t\t<hasInterpretiveVariables>false</hasInterpretiveVariables>\n'
    '\t\t\t<conflict-resolution></conflict-resolution>\n\t\t</Entitlement>\n\t</Driver>\n'
    '\t<Driver>\n\t\t<name>Drv2</name>\n\t\t<value></value>\n\t\t<description></description>\n\t</Driver>\n'
    '</Drivers>\n')
APPLIED_DOCUMENTS = {
    "valid": APPLIED_VALID,
    "broken": '<?xml version="1.0" encoding="UTF-8"?>\n<Drivers>\n\t<Driver>\n\t\t<name>Drv</name>\n</Drivers>\n',
}


SERVER_SPECIFIC_OID = "2.16.840.1.113719.1.14.100.129"
ENGINE = "2.16.840.1.113719.1.14.100."
STATE_OID, START_OID, STOP_OID, RESTART_OID = ENGINE + "167", ENGINE + "168", ENGINE + "169", ENGINE + "170"
READ_OPTION_OID, SET_OPTION_OID, RESYNC_OID = ENGINE + "126", ENGINE + "127", ENGINE + "164"
CACHE_OID, CHUNK_OID, STATS_OID, DEL_EVENT_OID = ENGINE + "150", ENGINE + "124", ENGINE + "119", ENGINE + "151"
ENTRY_ID_OID, VERSION_OID, SERVER_VERSION_OID = ENGINE + "152", ENGINE + "11", ENGINE + "125"
LIFECYCLE_OIDS = {STATE_OID, START_OID, STOP_OID, RESTART_OID, READ_OPTION_OID, SET_OPTION_OID, RESYNC_OID,
                  CACHE_OID, CHUNK_OID, STATS_OID, DEL_EVENT_OID, ENTRY_ID_OID, VERSION_OID, SERVER_VERSION_OID}
EFFECTIVE_PRIVILEGES_OID = "2.16.840.1.113719.1.27.100.103"
# Named passwords: set, remove, remove all, list.
SET_NAMED_OID, REMOVE_NAMED_OID = ENGINE + "143", ENGINE + "144"
CLEAR_NAMED_OID, LIST_NAMED_OID = ENGINE + "145", ENGINE + "146"
NAMED_OIDS = {SET_NAMED_OID, REMOVE_NAMED_OID, CLEAR_NAMED_OID, LIST_NAMED_OID}
GET_ASSOCIATION_OID, SET_ASSOCIATION_OID, CLEAR_ASSOCIATION_OID = ENGINE + "172", ENGINE + "173", ENGINE + "174"
PERSIST_OID, PERSIST_CLOSE_OID = ENGINE + "165", ENGINE + "166"
REPLICA = "2.16.840.1.113719.1.27.100."
ADD_REPLICA_OID, CHANGE_REPLICA_OID = REPLICA + "7", REPLICA + "15"
REPLICA_INFO_OID, LIST_REPLICAS_OID = REPLICA + "17", REPLICA + "19"
SYNC_OIDS = {GET_ASSOCIATION_OID, SET_ASSOCIATION_OID, CLEAR_ASSOCIATION_OID, PERSIST_OID, PERSIST_CLOSE_OID,
             ADD_REPLICA_OID, CHANGE_REPLICA_OID, REPLICA_INFO_OID, LIST_REPLICAS_OID}
# Jobs: update notice, start and abort (sent without waiting), status, configuration check.
NOTIFY_JOB_OID, START_JOB_OID, ABORT_JOB_OID = ENGINE + "159", ENGINE + "160", ENGINE + "161"
JOB_STATUS_OID, CHECK_JOB_OID = ENGINE + "162", ENGINE + "163"
JOB_OIDS = {NOTIFY_JOB_OID, START_JOB_OID, ABORT_JOB_OID, JOB_STATUS_OID, CHECK_JOB_OID}
# Job discovery: the templates a container may hold, as a result fetched in chunks.
DISCOVER_JOBS_OID = ENGINE + "158"
# Commands and events handed to a driver, and its logged events.
SUBMIT_COMMAND_OID, SUBMIT_EVENT_OID, QUEUE_EVENT_OID = ENGINE + "153", ENGINE + "154", ENGINE + "27"
SET_LOG_EVENTS_OID, CLEAR_LOG_EVENTS_OID = ENGINE + "63", ENGINE + "65"
COMMAND_OIDS = {SUBMIT_COMMAND_OID, SUBMIT_EVENT_OID, QUEUE_EVENT_OID, SET_LOG_EVENTS_OID, CLEAR_LOG_EVENTS_OID}
# Driver configuration: extended modify, cache limit read and set.
EXT_MODIFY_OID = ENGINE + "148"
CACHE_LIMIT_OIDS = {ENGINE + "131", ENGINE + "133"}
CONFIG_OIDS = {EXT_MODIFY_OID} | CACHE_LIMIT_OIDS
# Attributes whose rows a modify creates as stream values.
STREAM_NAMES = {"velkor-shimconfiginfo", "velkor-configvalues"}
# A driver's own passwords (set and clear, driver-wide and per server; .175 the driver object's), their
# state, the object password check.
DRIVER_PASSWORD_OIDS = {ENGINE + str(n) for n in (67, 69, 71, 73, 103, 105, 107, 109, 175) + tuple(range(135, 143))}
PASSWORD_STATE_OIDS = {ENGINE + "45", ENGINE + "128"}
CHECK_OBJECT_PASSWORD_OID = ENGINE + "37"
PASSWORD_OIDS = DRIVER_PASSWORD_OIDS | PASSWORD_STATE_OIDS | {CHECK_OBJECT_PASSWORD_OID}


def _length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def _engine_value(content):
    """A response value as the engine writes it: a SEQUENCE with a four-octet length."""
    return b"\x30\x84" + len(content).to_bytes(4, "big") + content


def _elements(data):
    """The (tag, content) elements of a flat run of BER elements."""
    out, pos = [], 0
    while pos + 2 <= len(data):
        tag, first = data[pos], data[pos + 1]
        pos += 2
        if first & 0x80:
            count = first & 0x7F
            length = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        else:
            length = first
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def decode_fields(oid, value):
    """The fields of an engine or privileges request value; None for another request."""
    elements = _elements(value)
    texts = [c.decode("utf-8", "replace") for t, c in elements if t == 0x04]
    numbers = [int.from_bytes(c, "big", signed=True) for t, c in elements if t == 0x02]
    sets = [[c.decode("utf-8", "replace") for _, c in _elements(s)] for t, s in elements if t in (0x30, 0x31)]
    if oid == DISCOVER_JOBS_OID:
        # Container, typed server, filter flag, time-out.
        return {"object": texts[0] if texts else "", "server": texts[1] if len(texts) > 1 else "",
                "texts": texts, "numbers": numbers, "names": []}
    if oid == SERVER_SPECIFIC_OID:
        names = sets[0] if sets else []
        fields = {"object": texts[0] if texts else "", "server": texts[1] if len(texts) > 1 else "",
                  "names": names}
        for key, n in zip(("timeout", "type", "count"), numbers):
            fields[key] = n
        return fields
    if oid == RESYNC_OID:
        # The time and its flag travel as big-endian numbers in octet strings.
        raw = [c for t, c in elements if t == 0x04]
        texts, numbers = texts[:2], [int.from_bytes(c, "big", signed=True) for c in raw[2:]]
    if oid in LIFECYCLE_OIDS:
        names = [texts[1]] if oid == DEL_EVENT_OID and len(texts) > 1 else []
        return {"object": texts[0] if texts else "", "texts": texts, "numbers": numbers, "names": names}
    if oid in NAMED_OIDS:
        # Empty fields are left out, except a set's description: the typed server is the last text.
        obj = texts[0] if texts else ""
        server = texts[-1] if len(texts) > 1 else ""
        key = texts[1] if oid in (SET_NAMED_OID, REMOVE_NAMED_OID) and len(texts) > 2 else ""
        desc = texts[2] if oid == SET_NAMED_OID and len(texts) > 3 else ""
        password = texts[3] if oid == SET_NAMED_OID and len(texts) > 4 else None
        return {"object": obj, "server": server, "key": key, "desc": desc, "password": password,
                "names": [key] if key else []}
    if oid in JOB_OIDS:
        return {"object": texts[0] if texts else "", "server": texts[1] if len(texts) > 1 else "",
                "texts": texts, "numbers": numbers, "names": []}
    if oid in COMMAND_OIDS:
        # The event numbers of .63 travel as a SET of INTEGERs.
        events = [int.from_bytes(c, "big", signed=True) for t, s in elements if t == 0x31
                  for _, c in _elements(s)]
        return {"object": texts[0] if texts else "", "texts": texts, "numbers": numbers, "events": events,
                "names": []}
    if oid in PASSWORD_OIDS:
        # The check names the driver third (server, object, driver); the others first.
        obj = (texts[2] if len(texts) > 2 else "") if oid == CHECK_OBJECT_PASSWORD_OID else (texts[0] if texts else "")
        return {"object": obj, "texts": texts, "numbers": numbers, "names": []}
    if oid == EFFECTIVE_PRIVILEGES_OID:
        return {"trustee": texts[0] if texts else "", "dn": texts[1] if len(texts) > 1 else "",
                "names": sets[0] if sets else []}
    if oid in SYNC_OIDS:
        return decode_sync_fields(oid, elements, texts, numbers)
    return None


def decode_sync_fields(oid, elements, texts, numbers):
    """Fields of the association, persistent-result and replica requests ("object" is what a scripted
    failure names: the typed server, the persistent result's server or the partition DN)."""
    if oid in (GET_ASSOCIATION_OID, SET_ASSOCIATION_OID, CLEAR_ASSOCIATION_OID):
        server = texts[-1] if texts else ""
        return {"object": server, "server": server, "set": texts[0] if len(texts) > 1 else "", "texts": texts,
                "names": []}
    if oid in (PERSIST_OID, PERSIST_CLOSE_OID):
        return {"object": texts[0] if texts else "", "texts": texts, "numbers": numbers, "names": []}
    if oid == CHANGE_REPLICA_OID:
        # Flags and type travel as big-endian numbers in octet strings.
        raw = [c for t, c in elements if t == 0x04]
        numbers = [int.from_bytes(c, "big", signed=True) for c in raw[:2]]
        texts = texts[2:]
    server, dn = (texts + ["", ""])[:2] if oid != REPLICA_INFO_OID or len(texts) > 1 else ("", texts[0])
    if oid == LIST_REPLICAS_OID:
        server, dn = (texts[0] if texts else ""), ""
    return {"object": dn, "server": server, "dn": dn, "texts": texts, "numbers": numbers, "names": []}


class EngineModel:
    def __init__(self):
        self.clear()

    def clear(self):
        self.values = {}    # (object, server, attribute) -> (values, stream)
        self.failures = []  # {"object" or "name", "code", "message", "times", "used"}
        self.rights = {}    # (trustee lower case, dn lower case) -> {name: rights}
        self.latency_us = 0
        self.states = {}         # (driver, server) -> [states]; the last one stays
        self.start_options = {}  # (driver, server) -> option
        self.states_after = {}   # (driver, server, change OID) -> [states] from that change on
        self.texts = {}          # handle -> {"data", "pos", "chunks", "fail_chunk"}
        self.caches = {}         # driver -> (handle, size)
        self.stats = {}          # driver -> (handle, size)
        self.entry_ids = {}      # driver -> id
        self.version = None      # {"number"} or {"code"}
        self.resync = "now"
        self.named = {}          # (object, server) -> [[key, description, password]] in engine order
        self.associations = {}     # typed server -> driver set DN
        self.replicas = {}         # server DN lower case -> {partition DN lower case: [DN, type]}
        self.server_versions = {}  # typed server -> {"number"} or {"code"}
        self.persist = None        # {"size", "data", "pos", "chunks", "fail_chunk", "closes"}
        self.job_status = {}     # (job, server) -> {"numbers"} or {"code", "message"}
        self.job_checks = {}     # (job, server) -> {"numbers"} or {"code", "message"}
        self.job_send = "now"
        self.job_discover = {}   # (container, server) -> {"numbers"} or {"code", "message"}
        self.commands = []       # [{"contains", "text", "code", "message"}]
        self.events = {}         # driver -> event numbers
        self.next_handle = 5000
        self.cache_limits = {}   # (driver, server) -> limit
        self.password_states = {}    # (driver, server) -> reply value (bytes)
        self.object_passwords = {}   # driver -> [numbers]
        self.whole_subschema = False  # description equality answered with the whole cn=schema entry

    def command(self, c, put_entry=None):
        action = c.get("action")
        if action == "driver_tree":
            for dn, attrs in DRIVER_TREE + [SCHEMA_ENTRY]:
                put_entry(dn, [[name, values] for name, values in attrs])
        elif action == "values":
            self.values[(c["object"], c.get("server", ""), c["attribute"])] = (
                list(c.get("values", [])), bool(c.get("stream", False)))
        elif action == "fail":
            self.failures.append({"object": c.get("object"), "name": c.get("name"), "oid": c.get("oid"),
                                  "after": int(c.get("after", 0)), "code": int(c.get("code", 80)),
                                  "message": c.get("message", ""), "times": int(c.get("times", 0)), "used": 0})
        elif action == "rights":
            self.rights[(c["trustee"].lower(), c["dn"].lower())] = dict(c.get("rights", {}))
        elif action == "latency":
            self.latency_us = int(c.get("us", 0))
        elif action == "state":
            self.states[(c["driver"], c.get("server", ""))] = [int(x) for x in c["states"]]
        elif action == "start_option":
            self.start_options[(c["driver"], c.get("server", ""))] = int(c["option"])
        elif action == "state_after":
            oid = c["oid"] if c["oid"].startswith(ENGINE) else ENGINE + c["oid"].lstrip(".")
            self.states_after[(c["driver"], c.get("server", ""), oid)] = [int(x) for x in c["states"]]
        elif action == "text":
            data = bytes.fromhex(c["hex"]) if "hex" in c else c.get("text", "").encode("latin-1")
            data += c.get("fill", " ").encode("latin-1")[:1] * int(c.get("count", 0))
            if c.get("append") and int(c["handle"]) in self.texts:
                # Texts larger than one control line arrive in pieces.
                self.texts[int(c["handle"])]["data"] += data
            else:
                self.texts[int(c["handle"])] = {"data": data, "pos": 0, "chunks": 0,
                                                "fail_chunk": int(c.get("fail_chunk", 0))}
        elif action == "cache":
            self.caches[c["driver"]] = (int(c["handle"]), int(c["size"]))
        elif action == "stats":
            self.stats[c["driver"]] = (int(c["handle"]), int(c["size"]))
        elif action == "entry_id":
            self.entry_ids[c["driver"]] = int(c["id"])
        elif action == "version":
            self.version = {k: int(c[k]) for k in ("number", "code") if k in c}
        elif action == "resync":
            self.resync = c.get("mode", "now")
        elif action == "named_passwords":
            self.named[(c["object"], c.get("server", ""))] = [list(x) + [""] * (3 - len(x)) for x in c["list"]]
        elif action == "job_tree":
            for dn, attrs in JOB_TREE:
                put_entry(dn, [[name, values] for name, values in attrs])
        elif action in ("job_status", "job_check"):
            row = {"numbers": [int(x) for x in c["numbers"]]} if "numbers" in c else \
                {"code": int(c.get("code", 80)), "message": c.get("message", "")}
            (self.job_status if action == "job_status" else self.job_checks)[(c["job"], c.get("server", ""))] = row
        elif action == "job_discover":
            row = {"numbers": [int(x) for x in c["numbers"]]} if "numbers" in c else \
                {"code": int(c.get("code", 80)), "message": c.get("message", "")}
            self.job_discover[(c["container"], c.get("server", ""))] = row
        elif action == "job_send":
            self.job_send = c.get("mode", "now")
        elif action == "command":
            self.commands.append({"contains": c.get("contains", ""), "text": c.get("text"),
                                  "code": int(c.get("code", 0)), "message": c.get("message", "")})
        elif action == "events":
            return {"events": self.events}
        elif action == "cache_limit":
            self.cache_limits[(c["driver"], c.get("server", ""))] = int(c["limit"])
        elif action in ("password_state", "password_flags"):
            key = (c["driver"], c.get("server", ""))
            if "hex" in c:
                self.password_states[key] = bytes.fromhex(c["hex"])
            elif c.get("flags") is None:
                self.password_states.pop(key, None)
            else:
                self.password_states[key] = _engine_value(_tlv(0x04, bytes([int(c["flags"])])))
        elif action == "object_password":
            self.object_passwords[c["driver"]] = [int(n) for n in c["numbers"]]
        elif action == "policy_drivers":
            self._policy_drivers(c, put_entry)
        elif action == "entitlement_tree":
            self._entitlement_tree(c, put_entry)
        elif action == "entitlement_drivers":
            for dn, attrs in DRIVER_ENTITLEMENTS:
                put_entry(dn, [[name, values] for name, values in attrs])
            if c.get("applied"):
                policy = c.get("policy", "cn=P1," + ENTITLEMENT_CONTAINER)
                put_entry(policy, [["objectClass", ["top", "Velkor-SharedProfile", "dynamicGroupAux"]],
                                   ["cn", [policy.split(",", 1)[0].partition("=")[2]]],
                                   ["Velkor-SPDisplayEntitlements", [APPLIED_DOCUMENTS[c["applied"]]]]])
        elif action == "clear":
            self.clear()
        elif action in ("association", "replicas", "server_version", "persist"):
            self._sync_command(action, c)
        elif action == "work_orders":
            self._work_orders(c, put_entry)
        elif action == "associated_objects":
            # Many objects at once (benchmarks): cn=obj<i>,<base>, each associated with every driver.
            drivers = c.get("drivers", [])
            for i in range(int(c.get("count", 0))):
                put_entry("cn=obj%d,%s" % (i, c.get("base", "o=system")),
                          [["objectClass", ["top", "person"]],
                           ["Velkor-Associations", ["%s#1#key%d" % (d, i) for d in drivers]]])
        elif action == "people":
            # Many people at once (benchmarks of member queries).
            prefix = c.get("prefix", "p")
            for i in range(int(c.get("count", 0))):
                name = "%s%d" % (prefix, i)
                put_entry("uid=%s,%s" % (name, c.get("base", "ou=people,o=org")),
                          [["objectClass", ["top", "person", "inetOrgPerson"]], ["uid", [name]], ["cn", [name]]])
        else:
            raise ValueError("unknown engine action %r" % action)
        return {}

    @staticmethod
    def _work_orders(c, put_entry):
        # Many work orders at once (benchmarks), every listed attribute filled.
        base = c.get("base", "ou=orders,o=system")
        for i in range(int(c.get("count", 0))):
            put_entry("cn=wo%d,%s" % (i, base), [
                ["objectClass", ["top", "Velkor-WorkOrder"]], ["cn", ["wo%d" % i]],
                ["description", ["work order %d" % i]], ["Velkor-CreatorName", ["cn=admin,o=org"]],
                ["Velkor-DueDate", ["20260101000000Z"]], ["Velkor-bexoContactName", ["operator %d" % i]],
                ["Velkor-bexoContent", ["<do what=\"%d\"/>" % i]], ["Velkor-bexoDeleteDueDate", ["20270101000000Z"]],
                ["Velkor-bexoDeleteOnError", ["TRUE"]],
                ["Velkor-bexoDependentWorkOrder", ["cn=wo%d,%s" % (i + 1, base), "cn=wo%d,%s" % (i + 2, base)]],
                ["Velkor-bexoRepeatInterval", ["3600"]], ["Velkor-bexoStatus", ["pending"]],
                ["Velkor-bexoWorkOrderNumber", [str(i)]], ["Velkor-woType", ["provision"]],
                ["Velkor-bexoDoItNowFlag", ["FALSE"]], ["Velkor-bexoProcessLog", ["created"]]])

    def answer(self, request):
        """The reply dicts of a request the model answers, or None."""
        oid = request.get("oid")
        fields = decode_fields(oid, bytes.fromhex(request.get("value_hex", "")))
        if oid == CHECK_PASSWORD_STATUS_OID:
            return self._password_check_answer(request)
        if fields is None and oid in CONFIG_OIDS:
            return self._config_answer(request)
        if fields is None:
            return None
        request["engine"] = fields  # recorded with the request, so tests read the fields back
        # One family per operation group; each answers a list of replies.
        if oid in LIFECYCLE_OIDS:
            replies = self._lifecycle(oid, fields)
        elif oid in SYNC_OIDS:
            replies = self._sync(oid, fields)
        elif oid in COMMAND_OIDS:
            replies = self._command(oid, fields)
        elif oid in JOB_OIDS:
            replies = self._jobs(oid, fields)
        elif oid == DISCOVER_JOBS_OID:
            replies = self._discover_jobs(fields)
        elif oid in NAMED_OIDS:
            replies = [self._named(oid, fields)]
        elif oid in PASSWORD_OIDS:
            replies = [self._passwords(oid, fields)]
        elif oid == SERVER_SPECIFIC_OID:
            replies = [self._server_specific(fields)]
        else:
            replies = [self._privileges(fields)]
        if self.latency_us:
            for r in replies:
                r["delay_ms"] = r.get("delay_ms", 0) + self.latency_us / 1000.0
        return replies

    def _failure(self, fields, oid=None):
        for f in self.failures:
            if f["times"] and f["used"] >= f["times"]:
                continue
            if f.get("oid") and f["oid"] != oid:
                continue
            if (f["object"] is not None and f["object"] == fields["object"]) or \
                    (f["name"] is not None and f["name"] in fields["names"]):
                if f.get("after", 0) > 0:
                    f["after"] -= 1
                    continue
                f["used"] += 1
                return {"type": "extended", "code": f["code"], "message": f["message"]}
        return None

    def _server_specific(self, fields):
        failed = self._failure(fields)
        if failed:
            return failed
        names, obj, server = fields["names"], fields["object"], fields["server"]
        if len(names) == 1:
            row = self.values.get((obj, server, names[0]))
            if row and row[1]:
                text = (names[0] + "=" + (row[0][0] if row[0] else "")).encode()
                return {"type": "extended", "code": 0, "value_hex": text.hex()}
        content = b""
        for name in names:
            row = self.values.get((obj, server, name))
            for v in (row[0] if row else []):
                content += _tlv(0x04, name.encode()) + _tlv(0x04, v.encode())
        return {"type": "extended", "code": 0, "value_hex": _engine_value(content).hex()}

    def _privileges(self, fields):
        table = self.rights.get((fields["trustee"].lower(), fields["dn"].lower()), {})
        value = b"\x5a" * 14 + bytes([len(fields["names"])]) + b"\x5a" * 6
        for name in fields["names"]:
            value += b"\x00" * 8 + bytes([int(table.get(name, 0)) & 0xFF])
        return {"type": "extended", "code": 0, "value_hex": value.hex()}

    # --- named passwords ----------------------------------------------------------------------------

    def _named(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return failed
        key = (fields["object"], fields["server"])
        stored = self.named.setdefault(key, [])
        if oid == SET_NAMED_OID:
            for row in stored:
                if row[0] == fields["key"]:
                    row[1], row[2] = fields["desc"], fields["password"] or ""
                    break
            else:
                stored.append([fields["key"], fields["desc"], fields["password"] or ""])
            return self._ok()
        if oid == REMOVE_NAMED_OID:
            if not any(row[0] == fields["key"] for row in stored):
                return {"type": "extended", "code": 80, "message": "named password not found (-602)"}
            self.named[key] = [row for row in stored if row[0] != fields["key"]]
            return self._ok()
        if oid == CLEAR_NAMED_OID:
            self.named[key] = []
            return self._ok()
        entries = b"".join(_tlv(0x30, _tlv(0x04, k.encode()) + _tlv(0x04, d.encode())) for k, d, _ in stored)
        return self._ok(entries) if stored else self._ok()

    # --- jobs ------------------------------------------------------------------------------------------

    def _jobs(self, oid, fields):
        failed = self._failure(fields, oid)
        if oid in (NOTIFY_JOB_OID, START_JOB_OID, ABORT_JOB_OID):
            if self.job_send == "never":
                return []
            reply = failed or self._ok()
            if self.job_send == "late":
                reply["delay_ms"] = 300
            return [reply]
        if failed:
            return [failed]
        key = (fields["object"], fields["server"])
        if oid == JOB_STATUS_OID:
            row = self.job_status.get(key, {"code": 80, "message": "job status not known"})
        else:
            row = self.job_checks.get(key, {"numbers": [0, 0]})
        if "code" in row:
            return [{"type": "extended", "code": row["code"], "message": row["message"]}]
        numbers = row["numbers"]
        if oid == CHECK_JOB_OID and numbers and numbers[0] in self.texts:
            self.texts[numbers[0]]["pos"] = 0
        return [self._ok(b"".join(self._integer(n) for n in numbers))]
    def _discover_jobs(self, fields):
        failed = self._failure(fields, DISCOVER_JOBS_OID)
        if failed:
            return [failed]
        row = self.job_discover.get((fields["object"], fields["server"]), {"numbers": [0, 0]})
        if "code" in row:
            return [{"type": "extended", "code": row["code"], "message": row["message"]}]
        numbers = row["numbers"]
        if numbers and numbers[0] in self.texts:
            self.texts[numbers[0]]["pos"] = 0
        return [self._ok(b"".join(self._integer(n) for n in numbers))]

    # --- bulk drivers for the policy-usage benchmark ------------------------------------------------------

    def _entitlement_tree(self, c, put_entry):
        for dn, attrs in ENTITLEMENT_TREE + [ENTITLEMENT_SCHEMA]:
            put_entry(dn, [[name, values] for name, values in attrs])
        self.whole_subschema = True
        count = int(c.get("policies", 0))
        if count:
            policies = ["cn=E%d,%s" % (i, ENTITLEMENT_CONTAINER) for i in range(count)]
            for dn in policies:
                put_entry(dn, [["objectClass", ["top", "Velkor-SharedProfile", "dynamicGroupAux"]]])
            put_entry(ENTITLEMENT_CONTAINER, [["objectClass", ["top", "Velkor-SharedProfileSet"]],
                                              ["Velkor-SPPriority", ["%s#%d#0" % (dn, (i * 7919) % count)
                                                                     for i, dn in enumerate(policies)]]])

    @staticmethod
    def _policy_drivers(c, put_entry):
        count, using = int(c["count"]), max(1, int(c.get("using", 1)))
        policy, references = c["policy"], int(c.get("references", 4))
        every = max(1, count // using)
        for i in range(count):
            values = ["cn=P%d-%d,o=system#%d#0" % (i, k, k) for k in range(references)]
            if i % every == 0:
                values[0] = policy + "#1#14"
            put_entry("cn=B%d,cn=Set,o=system" % i, [["objectClass", ["top", "Velkor-Driver"]],
                                                    ["cn", ["B%d" % i]], ["Velkor-Policies", values]])

    # --- a driver's own passwords -----------------------------------------------------------------------

    def _passwords(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return failed
        texts = fields["texts"]
        if oid in PASSWORD_STATE_OIDS:
            value = self.password_states.get((fields["object"], texts[1] if len(texts) > 1 else ""))
            reply = {"type": "extended", "code": 0}
            if value is not None:
                reply["value_hex"] = value.hex()
            return reply
        if oid == CHECK_OBJECT_PASSWORD_OID:
            numbers = self.object_passwords.get(fields["object"], [])
            return self._ok(b"".join(_tlv(0x02, n.to_bytes(8, "big", signed=True)) for n in numbers))
        return self._ok()

    # --- driver lifecycle -------------------------------------------------------------------------------

    @staticmethod
    def _ok(content=None):
        reply = {"type": "extended", "code": 0}
        if content is not None:
            reply["value_hex"] = _engine_value(content).hex()
        return reply

    @staticmethod
    def _integer(n):
        return _tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))

    def _lifecycle(self, oid, fields):
        texts, numbers = fields["texts"], fields["numbers"]
        failed = self._failure(fields, oid)
        if oid == RESYNC_OID:
            if self.resync == "never":
                return []
            reply = failed or self._ok()
            if self.resync == "late":
                reply["delay_ms"] = 300
            if self.resync == "fail":
                reply = {"type": "extended", "code": 80, "message": "resync failed"}
            return [reply]
        if failed:
            return [failed]
        key = (texts[0] if texts else "", texts[1] if len(texts) > 1 else "")
        if oid == STATE_OID:
            states = self.states.get(key, [0])
            state = states.pop(0) if len(states) > 1 else states[0]
            return [self._ok(_tlv(0x04, bytes([state])))]
        if oid in (START_OID, STOP_OID, RESTART_OID) and (key + (oid,)) in self.states_after:
            self.states[key] = list(self.states_after[key + (oid,)])
            return [self._ok()]
        if oid == READ_OPTION_OID:
            return [self._ok(_tlv(0x04, bytes([self.start_options.get(key, 0)])))]
        if oid == SET_OPTION_OID:
            if numbers:
                self.start_options[key] = numbers[0]
            return [self._ok()]
        if oid in (CACHE_OID, STATS_OID):
            handle, size = (self.caches if oid == CACHE_OID else self.stats).get(key[0], (0, 0))
            if handle in self.texts:
                self.texts[handle]["pos"] = 0
            content = self._integer(handle) + self._integer(size)
            if oid == CACHE_OID:
                content += self._integer(0)
            return [self._ok(content)]
        if oid == CHUNK_OID:
            handle, amount = (numbers + [0, 0])[:2]
            text = self.texts.get(handle)
            if text is None:
                return [self._ok(_tlv(0x04, b""))]
            text["chunks"] += 1
            if text["fail_chunk"] and text["chunks"] == text["fail_chunk"]:
                return [{"type": "extended", "code": 80, "message": "chunk failed"}]
            piece = text["data"][text["pos"]:text["pos"] + amount]
            text["pos"] += len(piece)
            return [self._ok(_tlv(0x04, piece))]
        if oid == ENTRY_ID_OID:
            return [self._ok(_tlv(0x04, str(self.entry_ids.get(key[0], 0)).encode()))]
        if oid in (VERSION_OID, SERVER_VERSION_OID):
            version = self.version or {}
            if oid == SERVER_VERSION_OID and key[0] in self.server_versions:
                version = self.server_versions[key[0]]
            if "code" in version:
                return [{"type": "extended", "code": version["code"], "message": "unknown request"}]
            return [self._ok(_tlv(0x02, version.get("number", 0).to_bytes(4, "big")))]
        return [self._ok()]

    # --- server association, replicas and persistent results ----------------------------------------------

    def _sync_command(self, action, c):
        if action == "association":
            if c.get("set"):
                self.associations[c["server"]] = c["set"]
            else:
                self.associations.pop(c["server"], None)
        elif action == "replicas":
            self.replicas[c["server"].lower()] = {
                r.get("partition", "").lower(): [r.get("partition", ""), int(r["type"])] for r in c.get("replicas", [])}
        elif action == "server_version":
            self.server_versions[c["server"]] = {k: int(c[k]) for k in ("number", "code") if k in c}
        elif action == "persist":
            size = int(c.get("size", 0))
            octets = b""
            left = size // 1000
            while left > 0:
                octets += bytes([min(left, 255)])
                left -= min(left, 255)
            data = c.get("text", "").encode("latin-1")
            data += c.get("fill", " ").encode("latin-1")[:1] * int(c.get("count", 0))
            self.persist = {"octets": octets, "data": data, "pos": 0, "chunks": 0,
                            "fail_chunk": int(c.get("fail_chunk", 0)), "closes": 0}

    def _sync(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return [failed]
        if oid == GET_ASSOCIATION_OID:
            found = self.associations.get(fields["server"])
            if not found:
                return [{"type": "extended", "code": 16, "message": "no driver set"}]
            return [self._ok(_tlv(0x04, found.encode()))]
        if oid == SET_ASSOCIATION_OID:
            self.associations[fields["server"]] = fields["set"]
            return [self._ok()]
        if oid == CLEAR_ASSOCIATION_OID:
            self.associations.pop(fields["server"], None)
            return [self._ok()]
        if oid == PERSIST_OID:
            result = self.persist or {"octets": b"", "data": b"", "pos": 0, "chunks": 0, "fail_chunk": 0,
                                      "closes": 0}
            numbers = fields["numbers"]
            amount, chunk_type = (numbers[1] if len(numbers) > 1 else 0), (numbers[-1] if numbers else 0)
            if chunk_type == 1:
                result["pos"] = 0
                return [self._ok(_tlv(0x04, result["octets"]))]
            result["chunks"] += 1
            if result["fail_chunk"] and result["chunks"] == result["fail_chunk"]:
                return [{"type": "extended", "code": 80, "message": "chunk failed"}]
            piece = result["data"][result["pos"]:result["pos"] + amount]
            result["pos"] += len(piece)
            return [self._ok(_tlv(0x04, piece))]
        if oid == PERSIST_CLOSE_OID:
            if self.persist:
                self.persist["closes"] += 1
            return [self._ok()]
        held = self.replicas.setdefault(fields["server"].lower(), {})
        if oid == LIST_REPLICAS_OID:
            return [self._ok(b"".join(_tlv(0x04, dn.encode()) for dn, _ in held.values()))]
        if oid == REPLICA_INFO_OID:
            row = held.get(fields["dn"].lower())
            if row is None:
                return [{"type": "extended", "code": 32, "message": "no such replica"}]
            info = (self._integer(1) + _tlv(0x04, b"\x00") + self._integer(0) + self._integer(0) +
                    self._integer(1) + _tlv(0x04, row[0].encode()) + _tlv(0x04, bytes([row[1]])) + self._integer(0))
            return [{"type": "extended", "code": 0, "value_hex": info.hex()}]
        numbers = fields["numbers"]
        if oid == ADD_REPLICA_OID:
            held[fields["dn"].lower()] = [fields["dn"], numbers[1] if len(numbers) > 1 else 0]
        elif oid == CHANGE_REPLICA_OID and fields["dn"].lower() in held:
            held[fields["dn"].lower()][1] = numbers[1] if len(numbers) > 1 else 0
        return [self._ok()]
    # --- commands, events and logged events -------------------------------------------------------------

    def _command(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return [failed]
        if oid == SET_LOG_EVENTS_OID:
            self.events[fields["object"]] = list(fields["events"])
            return [self._ok()]
        if oid == CLEAR_LOG_EVENTS_OID:
            self.events.pop(fields["object"], None)
            return [self._ok()]
        if oid == QUEUE_EVENT_OID:
            return [self._ok()]
        sent = "\n".join(fields["texts"])
        for row in self.commands:
            if row["contains"] not in sent:
                continue
            if row["code"]:
                return [{"type": "extended", "code": row["code"], "message": row["message"]}]
            data = (row["text"] or "").encode("utf-8")
            self.next_handle += 1
            self.texts[self.next_handle] = {"data": data, "pos": 0, "chunks": 0, "fail_chunk": 0}
            return [self._ok(self._integer(self.next_handle) + self._integer(len(data)))]
        return [{"type": "extended", "code": 0}]

# --- driver configuration ------------------------------------------------------------------------------


def _modify_changes(content):
    """The changes of an extended modify: [{"operation", "type", "values"}]."""
    changes = []
    for _, change in _elements(content):
        parts = _elements(change)
        if len(parts) < 2:
            continue
        attribute = _elements(parts[1][1])
        values = [v.decode("utf-8", "replace") for _, v in _elements(attribute[1][1])] if len(attribute) > 1 else []
        changes.append({"operation": int.from_bytes(parts[0][1], "big"),
                        "type": attribute[0][1].decode("utf-8", "replace") if attribute else "", "values": values})
    return changes


def decode_config_fields(oid, value):
    elements = _elements(value)
    texts = [c.decode("utf-8", "replace") for t, c in elements if t == 0x04]
    numbers = [int.from_bytes(c, "big", signed=True) for t, c in elements if t == 0x02]
    fields = {"object": texts[0] if texts else "", "texts": texts, "numbers": numbers, "names": []}
    if oid == EXT_MODIFY_OID:
        fields["server"] = texts[1] if len(texts) > 1 else ""
        sequences = [c for t, c in elements if t == 0x30]
        fields["changes"] = _modify_changes(sequences[0]) if sequences else []
        fields["names"] = [c["type"] for c in fields["changes"]]
    return fields


def _config_answer(self, request):
    oid = request.get("oid")
    fields = decode_config_fields(oid, bytes.fromhex(request.get("value_hex", "")))
    request["engine"] = fields
    reply = self._failure(fields, oid)
    if reply is None:
        reply = self._configure(oid, fields)
    if self.latency_us:
        reply["delay_ms"] = self.latency_us / 1000.0
    return [reply]


def _configure(self, oid, fields):
    texts, numbers = fields["texts"], fields["numbers"]
    key = (texts[0] if texts else "", texts[1] if len(texts) > 1 else "")
    if oid == EXT_MODIFY_OID:
        obj = fields["object"] if fields["object"].startswith(".") else "." + fields["object"] + "."
        for change in fields["changes"]:
            row_key = (obj, fields["server"], change["type"])
            values, stream = self.values.get(row_key, ([], change["type"].lower() in STREAM_NAMES))
            if change["operation"] == 0:
                values = values + change["values"]
            elif change["operation"] == 1:
                values = [v for v in values if change["values"] and v not in change["values"]]
            else:
                values = list(change["values"])
            if values:
                self.values[row_key] = (values, stream)
            else:
                self.values.pop(row_key, None)
        return self._ok()
    if oid in CACHE_LIMIT_OIDS:
        if numbers:
            self.cache_limits[key] = numbers[0]
            return self._ok()
        return self._ok(_tlv(0x04, self.cache_limits.get(key, 0).to_bytes(4, "big", signed=True)))
    return self._ok()


EngineModel._config_answer = _config_answer
EngineModel._configure = _configure


# --- partition merges, scripted delete refusals, migration from the application ---------------------
# Its own block: the recursive delete with partition merge and the migration from the application.
#   "merge"    code, message, times (0: for ever): how MergePartitions (2.16.840.1.113719.1.27.100.5)
#              is answered, rows used in order (none left: success); each request's fields (flags, dn)
#              are recorded with it under "engine"
#   "delete_refusals" dn, replies ([{"code", "message"}]), forever (the last reply stays): what
#              successive deletes of that entry get before the tree's own answer
#   "migrate_send" mode ("now", "late", "never"): how .155 is answered; the client does not wait for it
#   "subtree"  base, fanouts (list), partition_level: a generated subtree for the delete benchmark

MERGE_PARTITIONS_OID = "2.16.840.1.113719.1.27.100.5"
MIGRATE_FROM_APP_OID = ENGINE + "155"
# The driver's extra server-specific stream value, created as such by a modify.
STREAM_NAMES.add("velkor-enginecontrolvalues")
dict(SCHEMA_ENTRY[1])["attributeTypes"].append(
    "( 2.16.840.1.113719.1.14.4.1.41 NAME 'Velkor-EngineControlValues' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
    "SINGLE-VALUE )")

_plain_clear = EngineModel.clear
_plain_command = EngineModel.command
_plain_answer = EngineModel.answer


def _partition_clear(self):
    _plain_clear(self)
    self.merges = []            # [{"code", "message", "times", "used"}]
    self.delete_refusals = {}   # dn lower case -> {"replies": [...], "forever": bool}
    self.migrate_send = "now"


def _partition_command(self, c, put_entry=None):
    action = c.get("action")
    if action == "merge":
        self.merges.append({"code": int(c.get("code", 0)), "message": c.get("message", ""),
                            "times": int(c.get("times", 1)), "used": 0})
    elif action == "delete_refusals":
        self.delete_refusals[c["dn"].lower()] = {"replies": [dict(r) for r in c.get("replies", [])],
                                                 "forever": bool(c.get("forever", False))}
    elif action == "migrate_send":
        self.migrate_send = c.get("mode", "now")
    elif action == "subtree":
        _subtree(put_entry, c["base"], [int(n) for n in c.get("fanouts", [])], int(c.get("partition_level", 0)))
    else:
        return _plain_command(self, c, put_entry)
    return {}


def _partition_answer(self, request):
    oid = request.get("oid")
    if oid == MERGE_PARTITIONS_OID:
        elements = _elements(bytes.fromhex(request.get("value_hex", "")))
        request["engine"] = {
            "flags": int.from_bytes(elements[0][1], "big", signed=True) if elements else None,
            "dn": elements[1][1].decode("utf-8", "replace") if len(elements) > 1 else ""}
        for row in self.merges:
            if row["times"] and row["used"] >= row["times"]:
                continue
            row["used"] += 1
            return [{"type": "extended", "code": row["code"], "message": row["message"]}]
        return [self._ok()]
    if oid == MIGRATE_FROM_APP_OID:
        texts = [c.decode("utf-8", "replace") for t, c in _elements(bytes.fromhex(request.get("value_hex", "")))
                 if t == 0x04]
        request["engine"] = {"texts": texts}
        if self.migrate_send == "never":
            return []
        reply = self._ok()
        if self.migrate_send == "late":
            reply["delay_ms"] = 300
        return [reply]
    return _plain_answer(self, request)


def _subtree(put_entry, base, fanouts, partition_level):
    """Puts `base` and below it fanouts[0] children, each with fanouts[1] children, and so on; the
    entries of level `partition_level` (1: the base's children) are partition roots."""
    put_entry(base, [["objectClass", ["top", "organizationalUnit"]]])
    level = [base]
    for depth, fanout in enumerate(fanouts, start=1):
        below = []
        for parent in level:
            for i in range(fanout):
                dn = "cn=e%d,%s" % (i, parent)
                attrs = [["objectClass", ["top", "organizationalUnit"]]]
                if depth == partition_level:
                    attrs = [["objectClass", ["top", "organizationalUnit", "Partition"]],
                             ["partitionCreationTime", ["20260101000000Z"]]]
                put_entry(dn, attrs)
                below.append(dn)
        level = below


def delete_refusal(self, dn):
    """The scripted refusal of the next delete of `dn`, or None."""
    row = self.delete_refusals.get((dn or "").lower())
    if not row or not row["replies"]:
        return None
    reply = row["replies"][0] if row["forever"] and len(row["replies"]) == 1 else row["replies"].pop(0)
    return {"type": "result", "code": int(reply.get("code", 53)), "matched_dn": "",
            "message": reply.get("message", "")}


EngineModel.clear = _partition_clear
EngineModel.command = _partition_command
EngineModel.answer = _partition_answer
EngineModel.delete_refusal = delete_refusal
# --- password status check (.177) ------------------------------------------------------------------------

CHECK_PASSWORD_STATUS_OID = ENGINE + "177"


def decode_password_check_fields(value):
    """Fields of .177: server, object, driver (texts in that order), version, timeout, the connection
    object's RDN (a fan-out check's fourth text)."""
    elements = _elements(value)
    texts = [c.decode("utf-8", "replace") for t, c in elements if t == 0x04]
    numbers = [int.from_bytes(c, "big", signed=True) for t, c in elements if t == 0x02]
    texts += [""] * (3 - len(texts))
    return {"server": texts[0], "object": texts[1], "driver": texts[2], "rdn": texts[3] if len(texts) > 3 else None,
            "version": numbers[0] if numbers else None, "timeout": numbers[1] if len(numbers) > 1 else None,
            "names": []}


def _password_check_command(self, c):
    key = (c["driver"], c["object"], c["server"], int(c.get("version", 1)))
    self.password_checks[key] = {"numbers": [int(n) for n in c["numbers"]]} if "numbers" in c else \
        {"code": int(c.get("code", 80)), "message": c.get("message", "")}
    return {}


def _password_check_answer(self, request):
    fields = decode_password_check_fields(bytes.fromhex(request.get("value_hex", "")))
    request["engine"] = fields
    row = getattr(self, "password_checks", {}).get(
        (fields["driver"], fields["object"], fields["server"], fields["version"]), {"numbers": [0, 0, 0]})
    if "code" in row:
        reply = {"type": "extended", "code": row["code"], "message": row["message"]}
    else:
        reply = self._ok(b"".join(_tlv(0x02, n.to_bytes(8, "big", signed=True)) for n in row["numbers"]))
    if self.latency_us:
        reply["delay_ms"] = self.latency_us / 1000.0
    return [reply]


_clear_before_password_checks = EngineModel.clear


def _clear_with_password_checks(self):
    _clear_before_password_checks(self)
    self.password_checks = {}  # (driver, object, typed server, version) -> {"numbers"} or {"code", "message"}


_command_before_password_checks = EngineModel.command


def _command_with_password_checks(self, c, put_entry=None):
    if c.get("action") == "password_check":
        return self._password_check_command(c)
    return _command_before_password_checks(self, c, put_entry)


EngineModel.clear = _clear_with_password_checks
EngineModel.command = _command_with_password_checks
EngineModel._password_check_command = _password_check_command
EngineModel._password_check_answer = _password_check_answer
