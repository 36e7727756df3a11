-- The K7T company store: the schema k7t on a PostgreSQL server (13 or later) shared by a
-- company's laptops. Run once by a role that owns the database:
--     k7t-utility --company-store URI --set-up-company-store
-- or  psql -v ON_ERROR_STOP=1 -d URI -f /usr/share/k7t-utility/company-store.sql
-- Run again it changes nothing; a later version of this file migrates an older schema.
--
-- Roles: k7t_installer reads and writes cards and adds and reads journal rows; it can never
-- change or delete a journal row, nor say who changed a card. k7t_office reads everything.
-- Each installer logs in as a role of their own, made a member of k7t_installer:
--     CREATE ROLE anna LOGIN PASSWORD '...' IN ROLE k7t_installer;
DO $setup$
DECLARE
    version integer := 0;
BEGIN
    IF to_regclass('k7t.schema_version') IS NOT NULL THEN
        SELECT max(v.version) INTO version FROM k7t.schema_version v;
    END IF;
    IF version > 1 THEN
        RAISE EXCEPTION 'k7t schema version % is newer than this set-up (1)', version;
    END IF;
    IF version >= 1 THEN
        RETURN;
    END IF;

    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'k7t_installer') THEN
        CREATE ROLE k7t_installer NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'k7t_office') THEN
        CREATE ROLE k7t_office NOLOGIN;
    END IF;

    CREATE SCHEMA IF NOT EXISTS k7t;
    REVOKE ALL ON SCHEMA k7t FROM PUBLIC;
    GRANT USAGE ON SCHEMA k7t TO k7t_installer, k7t_office;

    -- store_id tells a laptop that it talks to the same store as before.
    CREATE TABLE k7t.schema_version (version integer NOT NULL, store_id uuid NOT NULL DEFAULT gen_random_uuid());
    INSERT INTO k7t.schema_version (version) VALUES (0);

    -- The fields of the 829-byte card record that the server keeps as columns.
    CREATE FUNCTION k7t.record_code(r bytea) RETURNS integer
    LANGUAGE sql IMMUTABLE STRICT AS $f$
        SELECT get_byte(r, 18) | (get_byte(r, 19) << 8) | (get_byte(r, 20) << 16) | (get_byte(r, 21) << 24)
    $f$;
    -- A zero-terminated Windows-1251 text of the record; bytes that are no text give ''.
    CREATE FUNCTION k7t.record_text(r bytea, off integer, len integer) RETURNS text
    LANGUAGE plpgsql IMMUTABLE STRICT AS $f$
    DECLARE
        f bytea := substring(r FROM off + 1 FOR len);
        z integer := position('\x00'::bytea IN f);
    BEGIN
        IF z > 0 THEN
            f := substring(f FROM 1 FOR z - 1);
        END IF;
        RETURN convert_from(f, 'WIN1251');
    EXCEPTION WHEN others THEN
        RETURN '';
    END
    $f$;

    -- Every change of a card takes the next revision; writers take them one after another
    -- (an advisory lock held to the commit), so revisions become visible in their order and a
    -- laptop that has seen revision R has seen every revision below it.
    CREATE SEQUENCE k7t.card_revision;
    CREATE TABLE k7t.cards (
        uuid uuid PRIMARY KEY,
        record bytea NOT NULL CHECK (octet_length(record) = 829),
        device_code integer NOT NULL,
        card_number text NOT NULL,
        object_name text NOT NULL,
        revision bigint NOT NULL,
        changed_at timestamptz NOT NULL,
        changed_by name NOT NULL,
        deleted boolean NOT NULL DEFAULT false
    );
    -- The final word on device codes.
    CREATE UNIQUE INDEX cards_live_code ON k7t.cards (device_code) WHERE NOT deleted;
    CREATE INDEX cards_revision ON k7t.cards (revision);
    -- Every version a change replaced, so that nothing a laptop sent is ever lost.
    CREATE TABLE k7t.card_history (
        uuid uuid NOT NULL,
        record bytea NOT NULL,
        revision bigint NOT NULL,
        changed_at timestamptz NOT NULL,
        changed_by name NOT NULL,
        deleted boolean NOT NULL,
        replaced_at timestamptz NOT NULL,
        replaced_by name NOT NULL
    );
    CREATE INDEX card_history_uuid ON k7t.card_history (uuid, revision);

    CREATE FUNCTION k7t.card_stamp() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    BEGIN
        PERFORM pg_advisory_xact_lock(70077007);
        IF TG_OP = 'UPDATE' THEN
            NEW.uuid := OLD.uuid;
            INSERT INTO k7t.card_history
                VALUES (OLD.uuid, OLD.record, OLD.revision, OLD.changed_at, OLD.changed_by, OLD.deleted,
                        now(), session_user);
        END IF;
        NEW.device_code := k7t.record_code(NEW.record);
        NEW.card_number := k7t.record_text(NEW.record, 399, 11);
        NEW.object_name := k7t.record_text(NEW.record, 410, 100);
        NEW.revision := nextval('k7t.card_revision');
        NEW.changed_at := now();
        NEW.changed_by := session_user;
        RETURN NEW;
    END
    $f$;
    CREATE TRIGGER cards_stamp BEFORE INSERT OR UPDATE ON k7t.cards
        FOR EACH ROW EXECUTE FUNCTION k7t.card_stamp();
    CREATE FUNCTION k7t.cards_notify() RETURNS trigger
    LANGUAGE plpgsql AS $f$
    BEGIN
        PERFORM pg_notify('k7t_cards', '');
        RETURN NULL;
    END
    $f$;
    CREATE TRIGGER cards_notify AFTER INSERT OR UPDATE ON k7t.cards
        FOR EACH STATEMENT EXECUTE FUNCTION k7t.cards_notify();

    -- Cards sent by a laptop, in one call: batch is a JSON array of
    -- {"uuid": ..., "base": revision the change was based on (0: a new card), "record": hex,
    --  "deleted": bool}. Each card is taken only if it has not changed on the server since its
    -- base; a card the server holds already exactly so is taken as it is (a repeated push).
    -- Outcomes: 'ok' (revision, changed_by, changed_at of the server's row), 'changed' (the
    -- server's version in full), 'code' (the live card holding the device code, in full).
    CREATE FUNCTION k7t.push_cards(batch jsonb)
    RETURNS TABLE (r_uuid uuid, r_outcome text, r_revision bigint, r_record bytea, r_deleted boolean,
                   r_changed_by name, r_changed_at timestamptz, r_holder uuid)
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$
    DECLARE
        c jsonb;
        u uuid;
        base bigint;
        rec bytea;
        del boolean;
        n integer;
        cur record;
    BEGIN
        PERFORM pg_advisory_xact_lock(70077007);
        FOR c IN SELECT value FROM jsonb_array_elements(batch) LOOP
            u := (c->>'uuid')::uuid;
            base := (c->>'base')::bigint;
            rec := decode(c->>'record', 'hex');
            del := (c->>'deleted')::boolean;
            BEGIN
                IF base = 0 THEN
                    INSERT INTO k7t.cards (uuid, record, deleted) VALUES (u, rec, del)
                        ON CONFLICT (uuid) DO NOTHING;
                ELSE
                    UPDATE k7t.cards k SET record = rec, deleted = del WHERE k.uuid = u AND k.revision = base;
                END IF;
                GET DIAGNOSTICS n = ROW_COUNT;
                IF n = 0 AND base <> 0 AND NOT EXISTS (SELECT FROM k7t.cards k WHERE k.uuid = u) THEN
                    -- Gone from the server (removed by its administrator): it comes back.
                    INSERT INTO k7t.cards (uuid, record, deleted) VALUES (u, rec, del);
                    n := 1;
                END IF;
                SELECT k.* INTO cur FROM k7t.cards k WHERE k.uuid = u;
                IF n > 0 OR (cur.record = rec AND cur.deleted = del) THEN
                    RETURN QUERY SELECT u, 'ok'::text, cur.revision, NULL::bytea, cur.deleted, cur.changed_by,
                                        cur.changed_at, NULL::uuid;
                ELSE
                    RETURN QUERY SELECT u, 'changed'::text, cur.revision, cur.record, cur.deleted, cur.changed_by,
                                        cur.changed_at, NULL::uuid;
                END IF;
            EXCEPTION WHEN unique_violation THEN
                SELECT k.* INTO cur FROM k7t.cards k
                    WHERE k.device_code = k7t.record_code(rec) AND NOT k.deleted AND k.uuid <> u;
                RETURN QUERY SELECT u, 'code'::text, cur.revision, cur.record, cur.deleted, cur.changed_by,
                                    cur.changed_at, cur.uuid;
            END;
        END LOOP;
    END
    $f$;

    -- The journal of every laptop: the rows as the laptops wrote them, keyed on their UUID, with
    -- the server's arrival order, time and role.
    CREATE TABLE k7t.journal (
        arrival bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        uuid uuid NOT NULL UNIQUE,
        host text NOT NULL,
        local_time text NOT NULL,
        utc_time text NOT NULL,
        kind integer NOT NULL,
        result integer NOT NULL,
        reason text NOT NULL,
        slot integer,
        device_code integer,
        card_number text,
        object_name text,
        cable_serial text,
        firmware text,
        image_crc integer,
        prog_id integer,
        block bytea,
        arrived_at timestamptz NOT NULL,
        arrived_by name NOT NULL
    );
    CREATE INDEX journal_device_code ON k7t.journal (device_code, arrival);
    CREATE INDEX journal_card_number ON k7t.journal (card_number, arrival);
    CREATE INDEX journal_image_crc ON k7t.journal (image_crc, arrival);
    CREATE FUNCTION k7t.journal_stamp() RETURNS trigger
    LANGUAGE plpgsql AS $f$
    BEGIN
        NEW.arrived_at := now();
        NEW.arrived_by := session_user;
        RETURN NEW;
    END
    $f$;
    CREATE TRIGGER journal_stamp BEFORE INSERT ON k7t.journal
        FOR EACH ROW EXECUTE FUNCTION k7t.journal_stamp();

    REVOKE ALL ON ALL TABLES IN SCHEMA k7t FROM PUBLIC;
    REVOKE ALL ON ALL FUNCTIONS IN SCHEMA k7t FROM PUBLIC;
    GRANT EXECUTE ON FUNCTION k7t.record_code(bytea), k7t.record_text(bytea, integer, integer)
        TO k7t_installer, k7t_office;
    GRANT SELECT ON k7t.schema_version, k7t.cards, k7t.card_history, k7t.journal TO k7t_office;
    GRANT SELECT ON k7t.schema_version, k7t.cards, k7t.journal TO k7t_installer;
    GRANT INSERT (uuid, record, deleted), UPDATE (record, deleted) ON k7t.cards TO k7t_installer;
    GRANT EXECUTE ON FUNCTION k7t.push_cards(jsonb) TO k7t_installer;
    GRANT INSERT (uuid, host, local_time, utc_time, kind, result, reason, slot, device_code, card_number,
                  object_name, cable_serial, firmware, image_crc, prog_id, block)
        ON k7t.journal TO k7t_installer;

    UPDATE k7t.schema_version SET version = 1;
END
$setup$;
